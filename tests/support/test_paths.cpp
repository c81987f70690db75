// Paths the tests find their fixtures and the built module under.
#include "support/test_paths.h"

namespace rixtest {

const char *SourceDir() { return RIX_SOURCE_DIR; }
const char *BinaryDir() { return RIX_BINARY_DIR; }
const char *ModulePath() { return RIX_MODULE_PATH; }

} // namespace rixtest
