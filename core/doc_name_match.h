// The raster decision by document name: a ';'-separated list of wide
// patterns in ECMAScript's common syntax, matched case-insensitively against
// the whole name.
#pragma once

// True when a token of the list matches the whole name. Document names and
// patterns are outside input: an over-long name or pattern and a pattern
// that does not compile (or uses what the linear-time matcher cannot
// express, such as back-references and look-around) count as no match, and
// so do the tokens past the work one list may take.
bool RixDocumentNameWantsRaster(const wchar_t *patterns, const wchar_t *document);
