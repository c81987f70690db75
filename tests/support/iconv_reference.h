// glibc's iconv as the independent reference for text conversions.
#pragma once
#include <string>

namespace rixtest {

// iconv's conversion of in (from -> to); false when iconv refuses the input
// or does not know a code set.
bool Iconv(const char *to, const char *from, const std::string &in, std::string &out);

}  // namespace rixtest
