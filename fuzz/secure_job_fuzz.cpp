// libFuzzer target: the secure job reader over arbitrary file bytes.
// Built by fuzz/build.sh.
#include "fuzz/secure_job_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return rixfuzz::FuzzSecureJob(data, size);
}
