// The raster decision by document name: a ';'-separated list of wide
// ECMAScript patterns, matched case-insensitively against the whole name.
#pragma once

// True when a token of the list matches the whole name. Document names and
// patterns are outside input: an over-long name or pattern, a pattern that
// does not compile and a match the engine cannot finish all count as no
// match.
bool RixDocumentNameWantsRaster(const wchar_t *patterns, const wchar_t *document);
