// The other side of the secure job format: cutting out the CMS file,
// parsing and checking the CMS block, deriving the key from a password,
// unwrapping the content key and decrypting the content.
#pragma once
#include <cstdint>

#include "Libs/SecurePrintLib/asn1_der.h"
#include "Libs/SecurePrintLib/secure_context.h"

namespace secureprint {

constexpr uint32_t kReaderHead = 4096;
constexpr uint32_t kExtractPiece = 65536;

int SecureJobExtractCms(SecurePrintContext *ctx, const wchar_t *securePath,
                        const wchar_t *outputPath, int stripTrailer);
int SecureJobOpen(SecurePrintContext *ctx, const wchar_t *path, const wchar_t *password,
                  uint32_t passwordLength, int closeHead, int verifyOnly);
// Decrypts the next piece of the content into buffer (capacity *length);
// the plaintext length in *length. A read that does not reach the end of
// the content takes whole 16-byte blocks and keeps the chain for the next.
int SecureJobReadDecrypt(SecurePrintContext *ctx, uint8_t *buffer, uint32_t *length);
int AesDecryptFromFile(AesKeyHolder *holder, uint8_t *buffer, uint32_t *length);
// Offset just past the ciphertext of the CMS file whose first bytes are
// given, 0 on failure.
uint32_t SecureJobCmsLength(SecurePrintContext *ctx, const uint8_t *buffer,
                            uint32_t bufferLength);
int SecureJobReadPasswordFields(SecurePrintContext *ctx, Asn1Node *root, const uint8_t *start);
int SecureJobReadKeyTransportFields(SecurePrintContext *ctx, Asn1Node *root,
                                    const uint8_t *start);
int SecureJobDeriveAndUnwrap(SecurePrintContext *ctx, const wchar_t *password,
                             uint32_t passwordLength);

}  // namespace secureprint
