// The Credential Manager stand-in: generic credentials in per-user owner-only
// files.
#include "winapi/credential.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winapi/clear_secret.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/token.h"
#include "winapi/user_store.h"
#include "winapi/utf16.h"

namespace {

// Stored form: "RXCR", version 1, then flags, type, persistence, the
// last-written time (low, high), and length-prefixed fields: target,
// comment, target alias and user name as UTF-16LE, then the blob. A
// missing text has the length 0xFFFFFFFF.
const uint8_t kMagic[4] = {'R', 'X', 'C', 'R'};
const uint32_t kVersion = 1;
const uint32_t kNone = 0xFFFFFFFFu;

// The largest stored form CredWriteW makes: the fixed fields, every text at
// its longest (two bytes a UTF-16 unit) and the largest blob, each with its
// length. A larger file is no record of ours.
constexpr uint64_t kMaxRecordSize = 4 + 4 * 6 + (4 + 2 * CRED_MAX_GENERIC_TARGET_NAME_LENGTH) +
                                    2 * (4 + 2 * CRED_MAX_STRING_LENGTH) +
                                    (4 + 2 * CRED_MAX_USERNAME_LENGTH) +
                                    (4 + CRED_MAX_CREDENTIAL_BLOB_SIZE);

// What a CredReadW block starts with, so CredFree can tell its own blocks
// and how much to wipe.
struct BlockHeader {
  uint32_t magic;
  uint32_t size;
  uint64_t padding;  // keeps the record 8-byte aligned
};
const uint32_t kBlockMagic = 0x43524544;  // "CRED"

struct Record {
  DWORD flags = 0, type = 0, persist = 0;
  FILETIME written{};
  bool hasComment = false, hasAlias = false, hasUser = false;
  std::wstring target, comment, alias, user;
  std::vector<uint8_t> blob;
  ~Record() { winapi::ClearSecret(blob.data(), blob.size()); }
};

void Put32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void PutText(std::vector<uint8_t> &out, bool present, const std::wstring &text) {
  if (!present) return Put32(out, kNone);
  std::string bytes = winapi::Utf16PackString(text);
  Put32(out, uint32_t(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct Reader {
  const std::vector<uint8_t> &in;
  size_t at = 0;
  bool ok = true;
  uint32_t Get32() {
    if (in.size() - at < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = uint32_t(in[at]) | uint32_t(in[at + 1]) << 8 | uint32_t(in[at + 2]) << 16 |
                 uint32_t(in[at + 3]) << 24;
    at += 4;
    return v;
  }
  bool GetBytes(uint32_t length, const uint8_t *&bytes) {
    if (!ok || in.size() - at < length) return ok = false;
    bytes = in.data() + at;
    at += length;
    return true;
  }
  bool GetText(bool &present, std::wstring &text) {
    uint32_t length = Get32();
    present = ok && length != kNone;
    if (!present) return ok;
    const uint8_t *bytes = nullptr;
    if ((length & 1) || !GetBytes(length, bytes)) return ok = false;
    text = winapi::Utf16UnpackString(bytes, length);
    return true;
  }
};

std::vector<uint8_t> Encode(const Record &r) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  Put32(out, kVersion);
  Put32(out, r.flags);
  Put32(out, r.type);
  Put32(out, r.persist);
  Put32(out, r.written.dwLowDateTime);
  Put32(out, r.written.dwHighDateTime);
  PutText(out, true, r.target);
  PutText(out, r.hasComment, r.comment);
  PutText(out, r.hasAlias, r.alias);
  PutText(out, r.hasUser, r.user);
  Put32(out, uint32_t(r.blob.size()));
  out.insert(out.end(), r.blob.begin(), r.blob.end());
  return out;
}

bool Decode(const std::vector<uint8_t> &in, Record &r) {
  if (in.size() < 8 || memcmp(in.data(), kMagic, 4) != 0) return false;
  Reader read{in, 4};
  bool hasTarget = false;
  if (read.Get32() != kVersion) return false;
  r.flags = read.Get32();
  r.type = read.Get32();
  r.persist = read.Get32();
  r.written.dwLowDateTime = read.Get32();
  r.written.dwHighDateTime = read.Get32();
  if (!read.GetText(hasTarget, r.target) || !hasTarget || !read.GetText(r.hasComment, r.comment) ||
      !read.GetText(r.hasAlias, r.alias) || !read.GetText(r.hasUser, r.user))
    return false;
  uint32_t blobSize = read.Get32();
  const uint8_t *blob = nullptr;
  if (!read.GetBytes(blobSize, blob) || read.at != in.size()) return false;
  r.blob.assign(blob, blob + blobSize);
  return true;
}

// The file of a generic credential of the calling user.
DWORD CredentialPath(const wchar_t *target, std::string &path) {
  std::string folder;
  DWORD error = winapi::UserStoreFolder(winapi::CurrentUserName(), "credentials", folder);
  if (error != 0) return error;
  std::string key = "generic:" + winapi::Utf16PackString(winapi::FoldCase(target));
  path = folder + "/" + winapi::StoreNameOf(key);
  return 0;
}

DWORD ReadRecord(const wchar_t *target, Record &r) {
  std::string path;
  DWORD error = CredentialPath(target, path);
  if (error != 0) return error;
  std::vector<uint8_t> bytes;
  error = winapi::ReadPrivateFile(path, kMaxRecordSize, bytes);
  if (error == ERROR_FILE_NOT_FOUND) return ERROR_NOT_FOUND;
  if (error != 0) return error;
  bool ok = Decode(bytes, r);
  winapi::ClearSecret(bytes.data(), bytes.size());
  return ok ? 0 : ERROR_INVALID_DATA;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Validates a type argument: 0 for generic, else the error to report.
DWORD CheckType(DWORD type) {
  if (type == CRED_TYPE_GENERIC) return 0;
  if (type == 0 || type > CRED_TYPE_MAXIMUM) return ERROR_INVALID_PARAMETER;
  return ERROR_NOT_FOUND;  // nothing of another type is ever stored
}

bool WithinLength(const wchar_t *text, size_t limit) {
  return text == nullptr || winapi::Utf16Length(text) <= limit;
}

size_t TextBytes(bool present, const std::wstring &text) {
  return present ? (text.size() + 1) * sizeof(wchar_t) : 0;
}

wchar_t *PlaceText(uint8_t *&at, bool present, const std::wstring &text) {
  if (!present) return nullptr;
  wchar_t *out = reinterpret_cast<wchar_t *>(at);
  memcpy(out, text.data(), text.size() * sizeof(wchar_t));
  out[text.size()] = 0;
  at += (text.size() + 1) * sizeof(wchar_t);
  return out;
}

}  // namespace

extern "C" BOOL WINAPI CredWriteW(PCREDENTIALW credential, DWORD flags) {
  if (!credential) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~DWORD(CRED_PRESERVE_CREDENTIAL_BLOB)) return Fail(ERROR_INVALID_FLAGS);
  if (credential->Type != CRED_TYPE_GENERIC)
    return Fail(credential->Type == 0 || credential->Type > CRED_TYPE_MAXIMUM
                    ? ERROR_INVALID_PARAMETER
                    : ERROR_NOT_SUPPORTED);
  if (credential->AttributeCount != 0) return Fail(ERROR_NOT_SUPPORTED);
  const wchar_t *target = credential->TargetName;
  if (!target || !target[0] || !WithinLength(target, CRED_MAX_GENERIC_TARGET_NAME_LENGTH) ||
      !WithinLength(credential->Comment, CRED_MAX_STRING_LENGTH) ||
      !WithinLength(credential->TargetAlias, CRED_MAX_STRING_LENGTH) ||
      !WithinLength(credential->UserName, CRED_MAX_USERNAME_LENGTH) ||
      credential->Persist < CRED_PERSIST_SESSION || credential->Persist > CRED_PERSIST_ENTERPRISE ||
      credential->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE ||
      (credential->CredentialBlobSize != 0 && credential->CredentialBlob == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);

  winapi::SystemHeapScope heap;
  try {
    Record r;
    if (flags & CRED_PRESERVE_CREDENTIAL_BLOB) {
      DWORD error = ReadRecord(target, r);
      if (error != 0) return Fail(error);
    } else {
      r.blob.assign(credential->CredentialBlob,
                    credential->CredentialBlob + credential->CredentialBlobSize);
    }
    r.flags = credential->Flags;
    r.type = CRED_TYPE_GENERIC;
    r.persist = credential->Persist;
    GetSystemTimeAsFileTime(&r.written);
    r.target = target;
    r.hasComment = credential->Comment != nullptr;
    if (r.hasComment) r.comment = credential->Comment;
    r.hasAlias = credential->TargetAlias != nullptr;
    if (r.hasAlias) r.alias = credential->TargetAlias;
    r.hasUser = credential->UserName != nullptr;
    if (r.hasUser) r.user = credential->UserName;
    std::string path;
    DWORD error = CredentialPath(target, path);
    if (error != 0) return Fail(error);
    std::vector<uint8_t> bytes = Encode(r);
    error = winapi::WritePrivateFile(path, bytes.data(), bytes.size());
    winapi::ClearSecret(bytes.data(), bytes.size());
    return error == 0 ? TRUE : Fail(error);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

extern "C" BOOL WINAPI CredReadW(LPCWSTR targetName, DWORD type, DWORD flags,
                                 PCREDENTIALW *credential) {
  if (!targetName || !credential) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
  if (DWORD error = CheckType(type)) return Fail(error);
  if (!targetName[0]) return Fail(ERROR_NOT_FOUND);

  winapi::SystemHeapScope heap;
  try {
    Record r;
    DWORD error = ReadRecord(targetName, r);
    if (error != 0) return Fail(error);
    size_t size = sizeof(BlockHeader) + sizeof(CREDENTIALW) + TextBytes(true, r.target) +
                  TextBytes(r.hasComment, r.comment) + TextBytes(r.hasAlias, r.alias) +
                  TextBytes(r.hasUser, r.user) + r.blob.size();
    uint8_t *block = static_cast<uint8_t *>(calloc(1, size));
    if (!block) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    BlockHeader *header = reinterpret_cast<BlockHeader *>(block);
    header->magic = kBlockMagic;
    header->size = uint32_t(size);
    CREDENTIALW *out = reinterpret_cast<CREDENTIALW *>(block + sizeof(BlockHeader));
    uint8_t *at = block + sizeof(BlockHeader) + sizeof(CREDENTIALW);
    out->Flags = r.flags;
    out->Type = r.type;
    out->Persist = r.persist;
    out->LastWritten = r.written;
    out->TargetName = PlaceText(at, true, r.target);
    out->Comment = PlaceText(at, r.hasComment, r.comment);
    out->TargetAlias = PlaceText(at, r.hasAlias, r.alias);
    out->UserName = PlaceText(at, r.hasUser, r.user);
    out->CredentialBlobSize = DWORD(r.blob.size());
    out->CredentialBlob = r.blob.empty() ? nullptr : at;
    if (!r.blob.empty()) memcpy(at, r.blob.data(), r.blob.size());
    *credential = out;
    return TRUE;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

extern "C" BOOL WINAPI CredDeleteW(LPCWSTR targetName, DWORD type, DWORD flags) {
  if (!targetName) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
  if (DWORD error = CheckType(type)) return Fail(error);
  if (!targetName[0]) return Fail(ERROR_NOT_FOUND);
  winapi::SystemHeapScope heap;
  try {
    std::string path;
    DWORD error = CredentialPath(targetName, path);
    if (error == 0) error = winapi::DeletePrivateFile(path);
    if (error == ERROR_FILE_NOT_FOUND) error = ERROR_NOT_FOUND;
    return error == 0 ? TRUE : Fail(error);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

extern "C" void WINAPI CredFree(PVOID buffer) {
  if (!buffer) return;
  uint8_t *block = static_cast<uint8_t *>(buffer) - sizeof(BlockHeader);
  BlockHeader *header = reinterpret_cast<BlockHeader *>(block);
  // Only blocks of CredReadW are released; anything else is left alone.
  if (header->magic != kBlockMagic) return;
  winapi::ClearSecret(block, header->size);
  free(block);
}
