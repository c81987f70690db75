// No C++ exception may leave an API function: each entry runs its body
// under this guard, which turns memory exhaustion into -3 and any other
// exception into the entry's own failure code, with a log line.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "core/rix_api.h"
#include "host/host_services.h"

template <typename Body>
int32_t RixApiGuard(const char *function, int32_t failure, Body &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    HostLog(RIX_LOG_ERROR, function, "Out of memory");
    return RIX_E_NO_MEMORY;
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, function, "Exception - %s", e.what());
    return failure;
  } catch (...) {
    HostLog(RIX_LOG_ERROR, function, "Exception - %s", "unknown");
    return failure;
  }
}
