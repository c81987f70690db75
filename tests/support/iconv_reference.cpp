// glibc's iconv as the independent reference for text conversions.
#include "support/iconv_reference.h"

#include <iconv.h>

namespace rixtest {

bool Iconv(const char *to, const char *from, const std::string &in, std::string &out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == iconv_t(-1)) return false;
  // Four output bytes per input byte cover every pair of code sets used.
  std::string buffer(in.size() * 4 + 16, '\0');
  char *src = const_cast<char *>(in.data());
  size_t srcLeft = in.size();
  char *dst = buffer.data();
  size_t dstLeft = buffer.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (r == size_t(-1)) return false;
  out.assign(buffer.data(), buffer.size() - dstLeft);
  return true;
}

}  // namespace rixtest
