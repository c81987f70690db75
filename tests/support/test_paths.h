// Paths of the build and source trees that tests use for fixtures and tools.
#pragma once

namespace rixtest {

const char *SourceDir();   // the project's source tree
const char *BinaryDir();   // the build tree
const char *ModulePath();  // the built module (librix.so)

} // namespace rixtest
