// The secure-printing library's plain entry points beside the two exports
// (internal to the module: nothing exports or calls them).
#pragma once
#include <cstdint>

#include "Libs/SecurePrintLib/secure_context.h"

namespace secureprint {

int SecurePrintReset(SecurePrintContext *ctx);
int SecurePrintReturnOne();
int SecurePrintReturnZero();
// Takes the length of the bytes given, so that a damaged file is never
// read past them.
uint32_t SecurePrintCmsLength(const uint8_t *buffer, uint32_t length);
int SecurePrintVerifyPassword(const wchar_t *directory, const wchar_t *password);
int SecurePrintOpenJob(const wchar_t *path, const wchar_t *password, uint32_t passwordLength,
                       SecurePrintContext **handle);
void SecurePrintCloseJob(SecurePrintContext *handle);
int SecurePrintExtractCms(const wchar_t *securePath, const wchar_t *outputPath,
                          int stripTrailer);

}  // namespace secureprint
