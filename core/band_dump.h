// Diagnostic band dump: every band of a page appended to a data-plane and a
// tag-plane bitmap file, so that after the page's last band each file is a
// complete top-down bitmap of the page.
#pragma once

#include <cstdint>

struct RixState;
struct RixImage;

// Appends the band's rows to its page's two bitmap files (the first band of
// a page creates them). True when the rows were written; never throws.
bool BandWrite(RixState *state, RixImage *band);

// Whether a dump folder is one the module may write into: an absolute local
// path ("X:\..."), no ".." component, no device, network or stream form.
bool BandDumpFolderAcceptable(const wchar_t *folder);
