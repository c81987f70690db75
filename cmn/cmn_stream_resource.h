// A read-only stream over a resource of a loaded module, found by name or
// by integer id and loaded on first use. The bytes belong to the module
// image: they are never written or freed.
#pragma once
#include <cstdint>

#include "cmn/cmn_stream.h"
#include "cmn/cmn_string.h"
#include "winapi/wintypes.h"

// Finds and loads a resource: by integer id (below 0x10000) or by name,
// retried as the name in double quotes. 0 or a Win32 error code.
DWORD CmnLoadResource(const wchar_t *moduleText, HMODULE module, const wchar_t *type,
                      const wchar_t *name, const void **data, uint32_t *size);

class cmnStreamResource : public cmnStream {
 public:
  static constexpr uint32_t NoId = 0xFFFFFFFF;

  // By name.
  cmnStreamResource(const wchar_t *moduleText, HMODULE module, const wchar_t *type,
                    const wchar_t *name);
  // By integer id.
  cmnStreamResource(const wchar_t *moduleText, HMODULE module, const wchar_t *type, uint32_t id);

  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  uint64_t getSize() override;

 protected:
  bool _load();
  // Loads when nothing is loaded yet; a failure is recorded as 0x20000002.
  bool _ready();

  cmnStringW moduleText;
  cmnStringW type;
  cmnStringW name;
  HMODULE module;
  uint32_t id;
  const unsigned char *data;
  uint32_t size;
};
