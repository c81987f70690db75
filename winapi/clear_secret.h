// Clearing memory that held a secret or a document's text before it goes
// back to the heap.
#pragma once

#include <cstddef>

namespace winapi {

// Overwrites memory in a way the compiler keeps (secrets before release).
void ClearSecret(void *bytes, size_t size);

}  // namespace winapi
