// A file's version resource, read with the version functions.
#pragma once
#include <memory>

#include "winapi/winapi.h"

namespace RVUtils {

class AFileVersionInfo {
 public:
  virtual ~AFileVersionInfo() = default;
  // The string of that name: every translation is looked up in table order
  // and the last one that has it gives it; null when none does.
  virtual const wchar_t *QueryString(const wchar_t *name) const = 0;
  virtual const wchar_t *CompanyName() const = 0;
  virtual const wchar_t *FileDescription() const = 0;
  virtual const wchar_t *FileVersion() const = 0;
  virtual const wchar_t *ProductName() const = 0;
  virtual const wchar_t *ProductVersion() const = 0;
};

class CFileVersionInfo : public AFileVersionInfo {
 public:
  // Null gives an empty object; so does every failing step.
  explicit CFileVersionInfo(const wchar_t *path);
  ~CFileVersionInfo() override = default;
  const wchar_t *QueryString(const wchar_t *name) const override;
  const wchar_t *CompanyName() const override { return QueryString(L"CompanyName"); }
  const wchar_t *FileDescription() const override { return QueryString(L"FileDescription"); }
  const wchar_t *FileVersion() const override { return QueryString(L"FileVersion"); }
  const wchar_t *ProductName() const override { return QueryString(L"ProductName"); }
  const wchar_t *ProductVersion() const override { return QueryString(L"ProductVersion"); }
  const VS_FIXEDFILEINFO *FixedInfo() const { return fixedInfo_; }

 private:
  const VS_FIXEDFILEINFO *fixedInfo_ = nullptr;
  DWORD translationCount_ = 0;
  std::unique_ptr<BYTE[]> data_;
  const DWORD *translations_ = nullptr;
};

}  // namespace RVUtils
