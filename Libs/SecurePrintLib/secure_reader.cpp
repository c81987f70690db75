// Reading a secure job back: cutting out and checking the CMS block, deriving
// or unwrapping the key, decrypting the content.
#include "Libs/SecurePrintLib/secure_reader.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Libs/SecurePrintLib/cms_enveloped.h"
#include "Libs/SecurePrintLib/guarded_alloc.h"
#include "Libs/SecurePrintLib/pin_recipient.h"

namespace secureprint {
namespace {

const char kEndOfHeader[] = "%%EndOfSecurePrintHeader";

HANDLE OpenShared(const wchar_t *path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// Reads up to `length` bytes (fewer at the end of the file).
int ReadUpTo(HANDLE file, uint8_t *buffer, uint32_t length, uint32_t *got) {
  *got = 0;
  while (*got < length) {
    DWORD n = 0;
    if (!ReadFile(file, buffer + *got, length - *got, &n, nullptr)) return 0;
    if (n == 0) break;
    *got += n;
  }
  return 1;
}

// The padded ciphertext length of L plaintext bytes; 0 when it overflows.
uint32_t PaddedLength(uint32_t plain) {
  if (plain >= 0xFFFFFFF0u) return 0;
  return 16 * (plain / 16 + 1);
}

int CopyParam(CmsAlgorithmId *algorithm, uint8_t **block, uint32_t *length, uint32_t want,
              uint32_t site) {
  const uint8_t *content = nullptr;
  uint32_t size = 0;
  if (!CmsNextParam(algorithm, &content, &size) || size == 0 || (want && size != want)) return 0;
  if (!ReplaceGuardedBlock(block, size, site)) return 0;
  memcpy(*block, content, size);
  if (length) *length = size;
  return 1;
}

// Steps shared by both recipient forms: encrypted key, content IV and the
// content's place and length.
int ReadCommonFields(SecurePrintContext *ctx, Asn1Node *root, const uint8_t *start) {
  Asn1Node *key = CmsGetField(root, kFieldEncryptedKey);
  if (!key || key->truncated || key->contentLength == 0 ||
      !ReplaceGuardedBlock(&ctx->encryptedKey, key->contentLength, kSiteWrappedKey)) {
    return 0;
  }
  memcpy(ctx->encryptedKey, key->content, key->contentLength);
  ctx->encryptedKeyLength = key->contentLength;
  CmsAlgorithmId content;
  if (!CmsLoadAlgorithmId(&content, CmsGetField(root, kFieldContentIv)) ||
      !CopyParam(&content, &ctx->contentIv, nullptr, 16, kSiteIv)) {
    return 0;
  }
  Asn1Node *data = CmsGetField(root, kFieldEncryptedContent);
  if (!data) return 0;
  const uint32_t padded = PaddedLength(data->contentLength);
  if (padded == 0) return 0;
  ctx->contentOffset = uint32_t(data->content - start);
  ctx->plaintextLength = data->contentLength;
  ctx->aes.remainingCipher = padded;
  ctx->aes.remainingPlain = data->contentLength;
  return 1;
}

}  // namespace

int SecureJobExtractCms(SecurePrintContext *ctx, const wchar_t *securePath,
                        const wchar_t *outputPath, int stripTrailer) {
  if (!ctx || !securePath || !outputPath) return 0;
  HANDLE input = OpenShared(securePath);
  if (!input) return 0;
  uint8_t *head = nullptr;
  LARGE_INTEGER size;
  uint32_t got = 0;
  int ok = GetFileSizeEx(input, &size) && size.QuadPart >= 0 &&
           ReplaceGuardedBlock(&head, kExtractPiece, kSiteReaderHead) &&
           ReadUpTo(input, head, kExtractPiece, &got);
  // The CMS file starts after the header's last line.
  int64_t start = -1;
  for (uint32_t offset = 0; ok && offset < got;) {
    const void *lf = memchr(head + offset, '\n', got - offset);
    if (got - offset >= sizeof(kEndOfHeader) - 1 &&
        memcmp(head + offset, kEndOfHeader, sizeof(kEndOfHeader) - 1) == 0) {
      if (lf) start = static_cast<const uint8_t *>(lf) - head + 1;
      break;
    }
    if (!lf) break;
    offset = uint32_t(static_cast<const uint8_t *>(lf) - head) + 1;
  }
  int64_t remaining = size.QuadPart - start;
  if (stripTrailer) remaining -= 26;
  ok = ok && start >= 0 && remaining >= 0;
  HANDLE output = nullptr;
  if (ok) {
    DeleteFileW(outputPath);
    output = CreateFileW(outputPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      output = nullptr;
      ok = 0;
    }
  }
  LARGE_INTEGER at;
  at.QuadPart = start;
  ok = ok && SetFilePointerEx(input, at, nullptr, FILE_BEGIN);
  while (ok && remaining > 0) {
    const uint32_t piece = remaining > kExtractPiece ? kExtractPiece : uint32_t(remaining);
    ok = ReadFull(input, head, piece) && WriteFull(output, head, piece);
    remaining -= piece;
  }
  FreeGuardedBlock(&head);
  CloseHandle(input);
  if (output) {
    CloseHandle(output);
    if (!ok) DeleteFileW(outputPath);
  }
  return ok;
}

int SecureJobReadPasswordFields(SecurePrintContext *ctx, Asn1Node *root, const uint8_t *start) {
  if (!ctx || !CmsValidate(root)) return 0;
  CmsAlgorithmId derivation;
  const uint8_t *content = nullptr;
  uint32_t length = 0;
  if (!CmsLoadAlgorithmId(&derivation, CmsGetField(root, kFieldKeyDerivation)) ||
      !CopyParam(&derivation, &ctx->salt, &ctx->saltLength, 0, kSiteSalt) ||
      !CmsNextParam(&derivation, &content, &length) || length < 4) {
    return 0;
  }
  ctx->iterationCount = uint32_t(content[0]) << 24 | uint32_t(content[1]) << 16 |
                        uint32_t(content[2]) << 8 | content[3];
  if (!CmsNextParam(&derivation, &content, &length)) return 0;
  ctx->prfIdentifier = content;
  ctx->prfIdentifierLength = length;
  CmsAlgorithmId wrap;
  if (!CmsLoadAlgorithmId(&wrap, CmsGetField(root, kFieldWrapIv)) ||
      !CopyParam(&wrap, &ctx->wrapIv, nullptr, 16, kSiteIv)) {
    return 0;
  }
  return ReadCommonFields(ctx, root, start);
}

int SecureJobReadKeyTransportFields(SecurePrintContext *ctx, Asn1Node *root,
                                    const uint8_t *start) {
  if (!ctx || !CmsValidate(root)) return 0;
  return ReadCommonFields(ctx, root, start);
}

int SecureJobDeriveAndUnwrap(SecurePrintContext *ctx, const wchar_t *password,
                             uint32_t passwordLength) {
  if (!ctx) return 0;
  HashChoice choice;
  uint8_t *bytes = nullptr;
  int ok = ctx->salt && ctx->wrapIv && ctx->contentIv && ctx->encryptedKey &&
           ctx->iterationCount != 0 && ctx->iterationCount <= kMaxIterations &&
           ctx->prfIdentifier && SelectHashAlgorithm(&choice);
  if (ok) {
    if (ctx->prfIdentifierLength == 8 && memcmp(ctx->prfIdentifier, kOidHmacSha256, 8) == 0) {
      ok = choice.alg == CALG_SHA_256;
    } else if (ctx->prfIdentifierLength == 8 &&
               memcmp(ctx->prfIdentifier, kOidHmacSha1, 8) == 0) {
      choice.alg = CALG_SHA1;
      choice.hashLength = 20;
    } else {
      ok = 0;
    }
  }
  ok = ok && PasswordBytes(password, passwordLength, &bytes) &&
       Pbkdf2Derive(&choice, bytes, 2 * passwordLength, ctx->salt, ctx->saltLength,
                    ctx->iterationCount, 32) &&
       ReplaceGuardedBlock(&ctx->contentKey, 32, kSiteContentKey) &&
       UnwrapContentKey(ctx->encryptedKey, ctx->encryptedKeyLength, ctx->wrapIv, 16,
                        choice.output, 32, ctx->contentKey, 32);
  FreeGuardedBlock(&bytes);
  if (!ok) {
    FreeGuardedBlock(&ctx->salt);
    ctx->saltLength = 0;
    FreeGuardedBlock(&ctx->wrapIv);
    FreeGuardedBlock(&ctx->contentIv);
    FreeGuardedBlock(&ctx->contentKey);
  }
  return ok;
}

int SecureJobOpen(SecurePrintContext *ctx, const wchar_t *path, const wchar_t *password,
                  uint32_t passwordLength, int closeHead, int verifyOnly) {
  if (!ctx) return 0;
  ctx->open = 0;
  ctx->Reset();
  if (!path || !password) return 0;
  HANDLE file = OpenShared(path);
  if (!file) return 0;
  uint8_t *head = nullptr;
  uint32_t got = 0;
  Asn1ParseContext parse;
  Asn1Node *root = nullptr;
  int ok = ReplaceGuardedBlock(&head, kReaderHead, kSiteReaderHead) &&
           ReadUpTo(file, head, kReaderHead, &got) && got > 0;
  if (ok) {
    parse.buffer = head;
    parse.bufferLength = got;
    ok = Asn1ParseDer(&parse, Asn1PeekLength(head, got), &root, 1) &&
         SecureJobReadPasswordFields(ctx, root, head) &&
         SecureJobDeriveAndUnwrap(ctx, password, passwordLength);
  }
  // The PRF identifier pointed into the head block.
  ctx->prfIdentifier = nullptr;
  ctx->prfIdentifierLength = 0;
  Asn1FreeTree(root);
  FreeGuardedBlock(&head);
  if (!ok || verifyOnly) {
    CloseHandle(file);
    return ok;
  }
  const uint32_t remainingCipher = ctx->aes.remainingCipher;
  const uint32_t remainingPlain = ctx->aes.remainingPlain;
  HANDLE content = nullptr;
  ok = AcquireAesProvider(&ctx->aes) && AesImportKey(&ctx->aes, ctx->contentKey, ctx->keyLength) &&
       SetKeyIv(&ctx->aes, ctx->contentIv, ctx->ivLength, 0) &&
       (content = OpenShared(path)) != nullptr &&
       SetFilePointer(content, LONG(ctx->contentOffset), nullptr, FILE_BEGIN) ==
           ctx->contentOffset;
  if (!ok) {
    if (content) CloseHandle(content);
    CloseHandle(file);
    return 0;
  }
  ctx->aes.file = content;
  ctx->aes.remainingCipher = remainingCipher;
  ctx->aes.remainingPlain = remainingPlain;
  if (closeHead == 1) {
    CloseHandle(file);
  } else {
    ctx->file = file;
  }
  ctx->open = 1;
  return 1;
}

int AesDecryptFromFile(AesKeyHolder *holder, uint8_t *buffer, uint32_t *length) {
  if (!holder || !holder->ready || !holder->key || !holder->file || !buffer || !length) return 0;
  if (*length == 0) return 1;
  if (holder->remainingCipher == 0) {
    *length = 0;
    return 1;
  }
  uint32_t n = *length < holder->remainingCipher ? *length : holder->remainingCipher;
  const BOOL final = n == holder->remainingCipher;
  if (!final) n -= n % 16;
  if (n == 0) return 0;  // less than one block and not the end
  if (!ReadFull(holder->file, buffer, n)) {
    holder->CloseFile();
    return 0;
  }
  DWORD produced = n;
  if (!CryptDecrypt(holder->key, 0, final, 0, buffer, &produced) ||
      produced > holder->remainingPlain || (final && produced != holder->remainingPlain)) {
    holder->CloseFile();
    OPENSSL_cleanse(buffer, n);
    *length = 0;
    return 0;
  }
  holder->remainingCipher -= n;
  holder->remainingPlain -= produced;
  *length = produced;
  return 1;
}

int SecureJobReadDecrypt(SecurePrintContext *ctx, uint8_t *buffer, uint32_t *length) {
  if (!ctx || !ctx->open) return 0;
  return AesDecryptFromFile(&ctx->aes, buffer, length);
}

uint32_t SecureJobCmsLength(SecurePrintContext *ctx, const uint8_t *buffer,
                            uint32_t bufferLength) {
  if (!ctx || !buffer || bufferLength == 0) return 0;
  Asn1ParseContext parse;
  parse.buffer = buffer;
  parse.bufferLength = bufferLength;
  Asn1Node *root = nullptr;
  uint32_t result = 0;
  if (Asn1ParseDer(&parse, Asn1PeekLength(buffer, bufferLength), &root, 1) &&
      CmsValidate(root)) {
    Asn1Node *data = CmsGetField(root, kFieldEncryptedContent);
    const uint32_t padded = data ? PaddedLength(data->contentLength) : 0;
    const uint64_t end = uint64_t(data ? data->content - buffer : 0) + padded;
    if (padded && end <= 0xFFFFFFFFu) result = uint32_t(end);
  }
  Asn1FreeTree(root);
  return result;
}

}  // namespace secureprint
