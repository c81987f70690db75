// The secure-printing library's plain entry points beside its two exports.
#include "Libs/SecurePrintLib/secure_entry.h"

#include <cwchar>
#include <new>

#include "Libs/SecurePrintLib/secure_reader.h"

namespace secureprint {

int SecurePrintReset(SecurePrintContext *ctx) {
  if (ctx) ctx->Reset();
  return 1;
}

int SecurePrintReturnOne() { return 1; }
int SecurePrintReturnZero() { return 0; }

uint32_t SecurePrintCmsLength(const uint8_t *buffer, uint32_t length) {
  SecurePrintContext ctx;
  return SecureJobCmsLength(&ctx, buffer, length);
}

int SecurePrintVerifyPassword(const wchar_t *directory, const wchar_t *password) {
  static const wchar_t kName[] = L"\\encrypted.pjl";
  if (!directory || !password) return 0;
  const size_t length = wcslen(directory);
  if (length > 496) return 0;
  wchar_t path[512];
  wmemcpy(path, directory, length);
  wmemcpy(path + length, kName, sizeof(kName) / sizeof(kName[0]));
  SecurePrintContext ctx;
  return SecureJobOpen(&ctx, path, password, uint32_t(wcslen(password)), 1, 1);
}

int SecurePrintOpenJob(const wchar_t *path, const wchar_t *password, uint32_t passwordLength,
                       SecurePrintContext **handle) {
  if (!handle || *handle) return 0;
  SecurePrintContext *ctx = new (std::nothrow) SecurePrintContext;
  if (!ctx) return 0;
  *handle = ctx;
  return SecureJobOpen(ctx, path, password, passwordLength, 0, 0);
}

void SecurePrintCloseJob(SecurePrintContext *handle) {
  if (!handle) return;
  handle->Reset();
  delete handle;
}

int SecurePrintExtractCms(const wchar_t *securePath, const wchar_t *outputPath,
                          int stripTrailer) {
  SecurePrintContext ctx;
  return SecureJobExtractCms(&ctx, securePath, outputPath, stripTrailer);
}

}  // namespace secureprint
