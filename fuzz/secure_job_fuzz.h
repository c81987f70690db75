// One fuzz input through the secure job reader: the bytes as the start of
// a CMS file (its length), as a CMS file opened with a PIN and read to the
// end, and as a secure job file whose CMS part is cut out and opened.
// Shared by the libFuzzer target and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/secure_entry.h"
#include "Libs/SecurePrintLib/secure_reader.h"
#include "winapi/winapi.h"

namespace rixfuzz {

inline std::wstring FuzzTempPath(const wchar_t *name) {
  wchar_t dir[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, dir);
  if (n == 0 || n >= MAX_PATH) abort();
  return std::wstring(dir, n) + name;
}

// Opens a CMS file with the PIN "1234" and reads it whole.
inline void OpenAndRead(const std::wstring &path) {
  secureprint::SecurePrintContext *job = nullptr;
  if (secureprint::SecurePrintOpenJob(path.c_str(), L"1234", 4, &job) == 1) {
    std::vector<uint8_t> buffer(65536);
    for (int i = 0; i < 1024; ++i) {
      uint32_t length = uint32_t(buffer.size());
      if (secureprint::SecureJobReadDecrypt(job, buffer.data(), &length) != 1 || length == 0) {
        break;
      }
      if (length > buffer.size()) abort();
    }
  }
  secureprint::SecurePrintCloseJob(job);
}

inline int FuzzSecureJob(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  // The length from the head alone; it never reads past the bytes given.
  std::vector<uint8_t> head(data, data + size);
  secureprint::SecurePrintCmsLength(head.data(), uint32_t(head.size()));

  const std::wstring input = FuzzTempPath(L"secure-fuzz-in.bin");
  const std::wstring extracted = FuzzTempPath(L"secure-fuzz-cms.bin");
  HANDLE file = CreateFileW(input.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) abort();
  DWORD written = 0;
  if (size && (!WriteFile(file, data, DWORD(size), &written, nullptr) || written != size)) abort();
  CloseHandle(file);

  OpenAndRead(input);
  if (secureprint::SecurePrintExtractCms(input.c_str(), extracted.c_str(), 1) == 1) {
    OpenAndRead(extracted);
  }
  DeleteFileW(input.c_str());
  DeleteFileW(extracted.c_str());
  return 0;
}

}  // namespace rixfuzz
