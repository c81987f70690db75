// A file's version resource, read with the version functions.
#include "Shared/Common/Utils/UtilsLib/FileVersionInfo.h"

#include <new>

#include "format/cmn_format.h"

namespace RVUtils {

CFileVersionInfo::CFileVersionInfo(const wchar_t *path) {
  if (!path) return;
  try {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return;
    data_.reset(new BYTE[size]);
    if (!GetFileVersionInfoW(path, handle, size, data_.get())) {
      data_.reset();
      return;
    }
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.get(), L"\\VarFileInfo\\Translation", &value, &length)) return;
    translations_ = static_cast<const DWORD *>(value);
    translationCount_ = length / 4;
    if (!VerQueryValueW(data_.get(), L"\\", &value, &length)) return;
    fixedInfo_ = static_cast<const VS_FIXEDFILEINFO *>(value);
  } catch (const std::bad_alloc &) {
    data_.reset();
    translations_ = nullptr;
    translationCount_ = 0;
    fixedInfo_ = nullptr;
  }
}

const wchar_t *CFileVersionInfo::QueryString(const wchar_t *name) const {
  if (!name || !data_ || translationCount_ == 0 || !translations_) return nullptr;
  const wchar_t *result = nullptr;
  for (DWORD i = 0; i < translationCount_; ++i) {
    DWORD translation = translations_[i];
    wchar_t path[MAX_PATH];
    if (CmnSnwprintf(path, MAX_PATH, L"\\StringFileInfo\\%04x%04x\\%ls",
                     unsigned(translation & 0xFFFF), unsigned(translation >> 16), name) < 0)
      continue;
    void *value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data_.get(), path, &value, &length)) result = static_cast<const wchar_t *>(value);
  }
  return result;
}

}  // namespace RVUtils
