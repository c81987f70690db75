// Writing the secure job file: its header texts and lines, and the exports
// PJLPinEncrypt and RSAEncrypt.
#include "Libs/SecurePrintLib/secure_writer.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "Libs/SecurePrintLib/cms_enveloped.h"
#include "Libs/SecurePrintLib/guarded_alloc.h"
#include "Libs/SecurePrintLib/rsa_recipient.h"
#include "Libs/SecurePrintLib/secure_context.h"
#include "format/cmn_format.h"

namespace secureprint {

const uint8_t kPjlTrailer[kTrailerLength] = {
    0x1B, 0x25, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x35, 0x58, 0x40, 0x50, 0x4A, 0x4C,
    0x20, 0x45, 0x4F, 0x4A, 0x0A, 0x1B, 0x25, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x35};

namespace {

const char kLanguage[] = "@PJL ENTER LANGUAGE";
const char kStore[] = "@PJL SET HOLD=STORE";
const char kOn[] = "@PJL SET HOLD=ON";
const char kPrivate[] = "@PJL SET HOLDTYPE=PRIVATE";
const char kReplace[] = "@PJL SET DUPLICATEJOB = REPLACE";
const char kAppend[] = "@PJL SET DUPLICATEJOB=APPEND";
const char kHoldOff[] = "@PJL SET HOLD=OFF\n";

struct HeaderForm {
  char version;
  const char *credential;
  const char *hold;  // null: no HoldType line
  bool replace;
};
// Texts 1 to 14.
const HeaderForm kHeaders[14] = {
    {'1', "Password", nullptr, false},    {'1', "Password", nullptr, true},
    {'1', "Password", "PRIVATE", false},  {'1', "Password", "PRIVATE", true},
    {'1', "Password", "STORE", false},    {'1', "Password", "STORE", true},
    {'2', "DeviceIDKey", "PRINT", false}, {'3', "SmartCard", "PRIVATE", false},
    {'3', "SmartCard", "STORE", false},   {'3', "SmartCard", "PRINT", false},
    {'3', "SmartCard", nullptr, false},   {'3', "SmartCard", nullptr, true},
    {'3', "SmartCard", "PRIVATE", true},  {'3', "SmartCard", "STORE", true},
};

enum HeaderMode : uint32_t {
  kModeNone = 0,
  kModeStore = 1,
  kModePrivate = 2,
  kModeDeviceKey = 5,
  kModeSearch = 6,
  kModeSearchStore = 7,
  kModeSearchPrivate = 8,
};

bool StartsWith(const uint8_t *buffer, uint32_t length, uint32_t offset, const char *pattern) {
  const size_t n = strlen(pattern);
  return length - offset >= n && memcmp(buffer + offset, pattern, n) == 0;
}

int WriteBytes(HANDLE output, const void *bytes, uint32_t length) {
  return length == 0 || WriteFull(output, static_cast<const uint8_t *>(bytes), length);
}

int WriteText(HANDLE output, uint32_t number) {
  char text[192];
  const uint32_t length = SecureHeaderText(number, text, sizeof(text));
  return length && WriteBytes(output, text, length);
}

// The prologue without its two hold lines, with "@PJL SET HOLD=OFF" where
// the later of them stood (modes STORE and PRIVATE).
int WriteWithoutHoldLines(HANDLE output, const uint8_t *prologue, uint32_t start,
                          uint32_t languageLine, uint32_t holdLine, uint32_t holdTypeLine) {
  if (holdLine == 0 || holdTypeLine == 0 || holdLine == holdTypeLine) return 0;
  const uint32_t low = holdLine < holdTypeLine ? holdLine : holdTypeLine;
  const uint32_t high = holdLine < holdTypeLine ? holdTypeLine : holdLine;
  if (low < start || high >= languageLine) return 0;
  const uint32_t lowEnd = low + PjlLineLength(low, prologue, languageLine);
  const uint32_t highEnd = high + PjlLineLength(high, prologue, languageLine);
  if (lowEnd > high) return 0;
  return WriteBytes(output, prologue + start, low - start) &&
         WriteBytes(output, prologue + lowEnd, high - lowEnd) &&
         WriteBytes(output, kHoldOff, 18) &&
         WriteBytes(output, prologue + highEnd, languageLine - highEnd);
}

// A match that does not begin at the text's first character.
bool FoundAfterStart(const uint8_t *text, uint32_t length, const char *pattern) {
  const size_t n = strlen(pattern);
  for (uint32_t i = 1; i + n <= length; ++i) {
    if (memcmp(text + i, pattern, n) == 0) return true;
  }
  return false;
}

// "@PJL COMMENT " and a quoted run of blanks, as long as the line it covers.
int BlankLine(HANDLE input, uint32_t offset, uint32_t length) {
  char line[32];
  if (length < 17 || length > sizeof(line)) return 0;
  memcpy(line, "@PJL COMMENT \"", 14);
  memset(line + 14, ' ', length - 16);
  line[length - 2] = '"';
  line[length - 1] = '\n';
  const DWORD at = SetFilePointer(input, LONG(offset), nullptr, FILE_BEGIN);
  if (at == INVALID_SET_FILE_POINTER || at == 0) return 0;
  return WriteBytes(input, line, length);
}

HANDLE OpenRead(const wchar_t *path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// The first min(size, 32768) bytes of the job into a guarded block (freed
// again on failure).
int ReadPrologue(const wchar_t *path, uint8_t **buffer, uint32_t *length, uint32_t *size) {
  HANDLE input = OpenRead(path);
  if (!input) return 0;
  DWORD high = 0;
  SetLastError(0);
  const DWORD low = GetFileSize(input, &high);
  int ok = !(low == INVALID_FILE_SIZE && GetLastError() != 0) && high == 0 && low < 0xFFFFF000;
  if (ok) {
    *size = low;
    *length = low < kPrologueLimit ? low : kPrologueLimit;
    ok = *length > 0 && ReplaceGuardedBlock(buffer, *length, kSitePrologue) &&
         ReadFull(input, *buffer, *length);
  }
  CloseHandle(input);
  if (!ok) FreeGuardedBlock(buffer);
  return ok;
}

// The output is always a new file: an old one is removed first, and an
// existing name (or a planted link) makes the create fail.
HANDLE CreateOutput(const wchar_t *path) {
  DeleteFileW(path);
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

// The CMS block (everything but the content bytes) appended to output.
int WriteCmsBlock(HANDLE output, CmsEnvelopedData *cms) {
  Asn1Node *root = CmsGetRoot(cms, nullptr);
  if (!root) return 0;
  Asn1ComputeLengths(root, 1);
  const uint32_t size = Asn1HeaderBytes(root);
  uint8_t *buffer = nullptr;
  uint32_t position = size;
  const int ok = size > 0 && ReplaceGuardedBlock(&buffer, size, kSiteDer) &&
                 Asn1WriteDer(buffer, &position, root, 1) && position == 0 &&
                 WriteBytes(output, buffer, size);
  FreeGuardedBlock(&buffer);
  return ok;
}

// Gives the imported content key a fresh random IV and keeps it.
int ImportContentKey(SecurePrintContext *ctx, CmsEnvelopedData *cms) {
  return AcquireAesProvider(&ctx->aes) && AesImportKey(&ctx->aes, ctx->contentKey, 32) &&
         SetKeyIv(&ctx->aes, nullptr, 0, 1) &&
         ReplaceGuardedBlock(&ctx->contentIv, 16, kSiteIv) &&
         GetKeyIv(&ctx->aes, ctx->contentIv, 16) &&
         CmsSetField(cms, kFieldContentIv, ctx->contentIv, 16, 1);
}

// Steps after the CMS block is written and the output closed: the
// ciphertext and the trailer.
int AppendContentAndTrailer(SecurePrintContext *ctx, const wchar_t *inputPath,
                            const wchar_t *outputPath) {
  if (!EncryptFileAppend(ctx->aes.key, inputPath, outputPath)) return 0;  // deletes the output
  HANDLE output = CreateFileW(outputPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (output == INVALID_HANDLE_VALUE) return 0;
  const int ok = SetFilePointer(output, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
                 WritePjlTrailer(output);
  CloseHandle(output);
  return ok;
}

const uint8_t kReferencedContent = 0;  // field 1 only takes the length

}  // namespace

uint32_t SecureHeaderText(uint32_t number, char *buffer, uint32_t size) {
  if (number < 1 || number > 14 || !buffer) return 0;
  const HeaderForm &form = kHeaders[number - 1];
  const char version[2] = {form.version, 0};
  const char *parts[] = {"@PJL ENTER LANGUAGE=SECUREPRINTSTREAM\n",
                         "%%SecurePrintFormatVersion=", version, "\n",
                         "%%CredentialType=", form.credential, "\n",
                         form.hold ? "%%SecurePrintHoldType=" : "", form.hold ? form.hold : "",
                         form.hold ? "\n" : "",
                         form.replace ? "%%SecurePrintFileReplace=1\n" : "",
                         "%%EndOfSecurePrintHeader\n"};
  uint32_t length = 0;
  for (const char *part : parts) {
    const size_t n = strlen(part);
    if (length + n > size) return 0;
    memcpy(buffer + length, part, n);
    length += uint32_t(n);
  }
  return length;
}

uint32_t PjlLineLength(uint32_t offset, const uint8_t *buffer, uint32_t length) {
  if (!buffer || offset >= length) return 0;
  const void *lf = memchr(buffer + offset, '\n', length - offset);
  if (!lf) return length - offset;
  return uint32_t(static_cast<const uint8_t *>(lf) - (buffer + offset)) + 1;
}

int WritePjlTrailer(HANDLE output) {
  if (!output || output == INVALID_HANDLE_VALUE) return 0;
  return WriteBytes(output, kPjlTrailer, kTrailerLength);
}

PrologueScan ScanPrologue(const uint8_t *buffer, uint32_t length, bool pinRoad) {
  PrologueScan scan = {};
  uint32_t offset = 0;
  while (buffer && offset < length) {
    if (StartsWith(buffer, length, offset, kLanguage)) {
      scan.found = 1;
      scan.languageLine = offset;
      return scan;
    }
    if (pinRoad) {
      if (StartsWith(buffer, length, offset, kStore)) {
        scan.store = 1;
        scan.holdLine = offset;
      } else if (!scan.on && StartsWith(buffer, length, offset, kOn)) {
        scan.on = 1;
        scan.holdLine = offset;
      } else if (!scan.priv && StartsWith(buffer, length, offset, kPrivate)) {
        scan.priv = 1;
        scan.holdTypeLine = offset;
      } else if (!scan.replaceLine && StartsWith(buffer, length, offset, kReplace)) {
        scan.replaceLine = offset;
      }
    }
    const void *lf = memchr(buffer + offset, '\n', length - offset);
    if (!lf) break;
    offset = uint32_t(static_cast<const uint8_t *>(lf) - buffer) + 1;
  }
  return scan;
}

int SecurePrintContext::WriteHeader(HANDLE output, const uint8_t *prologue, uint32_t start,
                                    uint32_t languageLine, uint32_t mode, uint32_t holdLine,
                                    uint32_t holdTypeLine, uint32_t replace) {
  if (!output || !prologue || start >= languageLine) return 0;
  uint32_t text;
  switch (mode) {
    case kModeNone: text = replace ? 2 : 1; break;
    case kModeStore: text = replace ? 6 : 5; break;
    case kModePrivate: text = replace ? 4 : 3; break;
    case kModeDeviceKey: text = 7; break;
    default: return 0;
  }
  int ok;
  if (mode == kModeStore || mode == kModePrivate) {
    ok = WriteWithoutHoldLines(output, prologue, start, languageLine, holdLine, holdTypeLine);
  } else {
    ok = WriteBytes(output, prologue + start, languageLine - start);
  }
  return ok && WriteText(output, text);
}

int SecurePrintContext::WriteSmartCardHeader(HANDLE output, const uint8_t *prologue,
                                             uint32_t prologueLength, uint32_t start,
                                             uint32_t languageLine, uint32_t mode,
                                             uint32_t holdLine, uint32_t holdTypeLine,
                                             uint32_t replace) {
  if (!output || !prologue || start >= languageLine || languageLine > prologueLength) return 0;
  if (mode != kModeNone && mode != kModeSearch && mode != kModeSearchStore &&
      mode != kModeSearchPrivate) {
    return 0;
  }
  int ok;
  if (mode == kModeSearchStore || mode == kModeSearchPrivate) {
    ok = WriteWithoutHoldLines(output, prologue, start, languageLine, holdLine, holdTypeLine);
  } else {
    ok = WriteBytes(output, prologue + start, languageLine - start);
  }
  if (!ok) return 0;
  if (mode == kModeNone) return WriteText(output, replace ? 12 : 11);
  // The prologue as text: up to its first zero byte, within the buffer.
  const void *zero = memchr(prologue, 0, prologueLength);
  const uint32_t textLength =
      zero ? uint32_t(static_cast<const uint8_t *>(zero) - prologue) : prologueLength;
  uint32_t text = 10;
  if (FoundAfterStart(prologue, textLength, kPrivate)) {
    text = replace ? 13 : 8;
  } else if (FoundAfterStart(prologue, textLength, kAppend)) {
    text = replace ? 14 : 9;
  } else if (FoundAfterStart(prologue, textLength, kReplace)) {
    text = 9;
  }
  return WriteText(output, text);
}

int SecurePrintContext::PinEncryptJob(const wchar_t *inputPath, const wchar_t *outputPath,
                                      const wchar_t *pin, uint32_t pinLength) {
  if (!inputPath || !outputPath || !pin) return 0;
  Reset();
  if (!DeriveKeyFromPin(pin, pinLength)) return 0;
  uint8_t *prologue = nullptr;
  uint32_t length = 0, size = 0;
  if (!ReadPrologue(inputPath, &prologue, &length, &size)) return 0;
  const PrologueScan scan = ScanPrologue(prologue, length, true);
  uint32_t mode;
  if (scan.store && scan.priv) {
    mode = kModeStore;
  } else if (scan.on && scan.priv) {
    mode = kModePrivate;
  } else if (scan.store || scan.on || scan.priv) {
    mode = ~0u;
  } else {
    mode = kModeNone;
  }
  if (!scan.found || mode == ~0u) {
    FreeGuardedBlock(&prologue);
    return 0;
  }
  HANDLE output = CreateOutput(outputPath);
  if (!output) {
    FreeGuardedBlock(&prologue);
    return 0;
  }
  int ok = scan.languageLine != 0 &&
           PjlLineLength(scan.languageLine, prologue, length) >= 20 &&
           WriteHeader(output, prologue, 0, scan.languageLine, mode, scan.holdLine,
                       scan.holdTypeLine, scan.replaceLine);
  if (ok && mode != kModeNone) {
    // The hold commands become comments of the same lengths in the job
    // itself, so the encrypted job keeps its size.
    const uint32_t holdLength = PjlLineLength(scan.holdLine, prologue, scan.languageLine);
    const uint32_t typeLength = PjlLineLength(scan.holdTypeLine, prologue, scan.languageLine);
    ok = (holdLength == 17 || holdLength == 20) && typeLength == 26;
    if (ok) {
      HANDLE input = CreateFileW(inputPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ok = input != INVALID_HANDLE_VALUE && BlankLine(input, scan.holdLine, holdLength) &&
           BlankLine(input, scan.holdTypeLine, typeLength);
      if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    }
  }
  FreeGuardedBlock(&prologue);
  CmsEnvelopedData cms(kRecipientPassword);
  ok = ok && CmsBuildEnvelopedData(&cms, kRecipientPassword) &&
       CmsSetField(&cms, kFieldEncryptedKey, encryptedKey, encryptedKeyLength, 1) &&
       CmsSetField(&cms, kFieldEncryptedContent, &kReferencedContent, size, 0) &&
       ImportContentKey(this, &cms) && CmsSetField(&cms, kFieldWrapIv, wrapIv, 16, 1) &&
       CmsSetField(&cms, kFieldSalt, salt, saltLength, 1) && WriteCmsBlock(output, &cms);
  CloseHandle(output);
  ok = ok && AppendContentAndTrailer(this, inputPath, outputPath);
  if (!ok) DeleteFileW(outputPath);
  return ok;
}

int SecurePrintContext::RsaEncryptJob(const wchar_t *inputPath, const wchar_t *outputPath,
                                      const wchar_t *keyText, uint32_t keyLength,
                                      const uint8_t *publicKey, uint32_t publicKeyLength,
                                      uint32_t mode) {
  if (!inputPath || !outputPath || !keyText || !publicKey || publicKeyLength == 0) {
    OutputDebugStringW(L"RSAEncrypt failed");
    return 0;
  }
  Reset();
  if (mode > 1 || keyLength != 32) return 0;
  uint8_t *prologue = nullptr;
  uint32_t length = 0, size = 0;
  if (!ReadPrologue(inputPath, &prologue, &length, &size)) return 0;
  const PrologueScan scan = ScanPrologue(prologue, length, false);
  if (!scan.found) {
    FreeGuardedBlock(&prologue);
    return 0;
  }
  HANDLE output = CreateOutput(outputPath);
  if (!output) {
    FreeGuardedBlock(&prologue);
    return 0;
  }
  int ok = PjlLineLength(scan.languageLine, prologue, length) >= 20 &&
           (mode == 0 ? WriteHeader(output, prologue, 0, scan.languageLine, kModeDeviceKey, 0, 0,
                                    0)
                      : WriteSmartCardHeader(output, prologue, length, 0, scan.languageLine,
                                             kModeSearch, 0, 0, 0));
  FreeGuardedBlock(&prologue);
  // The 32 characters of the job key, as bytes, are both the AES key and
  // the RSA plaintext.
  uint8_t *keyBytes = nullptr;
  wchar_t wide[33];
  for (uint32_t i = 0; i < 32; ++i) wide[i] = keyText[i];
  wide[32] = 0;
  ok = ok && ReplaceGuardedBlock(&keyBytes, keyLength + 1, kSiteKeyText) &&
       wcstombs(reinterpret_cast<char *>(keyBytes), wide, keyLength + 1) == 32 &&
       ReplaceGuardedBlock(&contentKey, 32, kSiteContentKey);
  OPENSSL_cleanse(wide, sizeof(wide));
  if (ok) {
    keyBytes[32] = 0;
    memcpy(contentKey, keyBytes, 32);
  }
  CmsEnvelopedData cms(kRecipientKeyTransport);
  ok = ok && CmsBuildEnvelopedData(&cms, kRecipientKeyTransport) &&
       CmsSetField(&cms, kFieldEncryptedContent, &kReferencedContent, size, 0) &&
       CmsSetField(&cms, kFieldPublicKey, publicKey, publicKeyLength, 1) &&
       RsaEncryptKey(keyBytes, 32, publicKey, publicKeyLength, &encryptedKeyLength,
                     &encryptedKey, mode) &&
       CmsSetField(&cms, kFieldEncryptedKey, encryptedKey, encryptedKeyLength, 1) &&
       ImportContentKey(this, &cms) && WriteCmsBlock(output, &cms);
  rsaOutputLength = encryptedKeyLength;
  FreeGuardedBlock(&keyBytes);
  CloseHandle(output);
  ok = ok && AppendContentAndTrailer(this, inputPath, outputPath);
  if (!ok) {
    DeleteFileW(outputPath);
    return 0;
  }
  OutputDebugStringW(L"RSAEncrypt Ended successfully");
  return 1;
}

}  // namespace secureprint

extern "C" int32_t PJLPinEncrypt(const wchar_t *inputPath, const wchar_t *outputPath,
                                 const wchar_t *pin, uint32_t pinLength) {
  int32_t result;
  {
    secureprint::SecurePrintContext ctx;
    ctx.Reset();
    result = ctx.PinEncryptJob(inputPath, outputPath, pin, pinLength);
  }
  wchar_t text[512];
  CmnSnwprintf(text, 512, L"RSA ENcrypt: %d \n ", result);
  OutputDebugStringW(text);
  OutputDebugStringW(L"RSAEncrypt Ended successfully");
  return result;
}

extern "C" int32_t RSAEncrypt(const wchar_t *inputPath, const wchar_t *outputPath,
                              const wchar_t *keyText, uint32_t keyLength,
                              const uint8_t *publicKey, uint32_t publicKeyLength,
                              uint32_t /*reserved*/, uint32_t mode) {
  secureprint::SecurePrintContext ctx;
  ctx.Reset();
  return ctx.RsaEncryptJob(inputPath, outputPath, keyText, keyLength, publicKey,
                           publicKeyLength, mode);
}
