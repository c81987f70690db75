// What the module calls back into during a job: the host's writer, its
// logger and its colour engine, filled into a services table. No exception
// leaves a callback: each catches what its work throws, notes it in the
// job's report and answers the module with its failure result.
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "tools/rixhost/rixhost.h"

// When the module is linked into the same program (the tests), the host's
// own allocations must not count against the module's allocation hook; a
// program that loads the module has no such hook.
void PalSystemHeapEnter(void) __attribute__((weak));
void PalSystemHeapLeave(void) __attribute__((weak));

namespace rixhost {

// The host's own allocations, kept outside the module's allocation hook.
struct HostHeap {
  HostHeap() {
    if (PalSystemHeapEnter) PalSystemHeapEnter();
  }
  ~HostHeap() {
    if (PalSystemHeapLeave) PalSystemHeapLeave();
  }
  HostHeap(const HostHeap &) = delete;
  HostHeap &operator=(const HostHeap &) = delete;
};

// Module calls run outside the host's heap scope, so that the hook sees
// exactly the module's own allocations.
template <typename Call>
int32_t ModuleCall(Call &&call) {
  if (PalSystemHeapLeave) PalSystemHeapLeave();
  const int32_t result = call();
  if (PalSystemHeapEnter) PalSystemHeapEnter();
  return result;
}

// The host side of one job: what the module's callbacks reach. The writer
// finds it through its context word; the logger and the colour engine carry
// no context and find the job the calling thread runs, so jobs on several
// threads keep their own logs.
class HostJob {
 public:
  HostJob(const JobSettings &settings, JobReport *report);
  // The calling thread runs this job until the object goes.
  ~HostJob();
  HostJob(const HostJob &) = delete;
  HostJob &operator=(const HostJob &) = delete;

  // The context word the module hands back to the writer.
  uint32_t Context() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  // Keeps the first of the host's own failures in the report; throws nothing.
  void NoteFailure(const char *what, const char *why) noexcept;

  // 0 when the bytes were taken, 1 otherwise (the module's writer rule).
  int32_t Write(const uint8_t *bytes, uint32_t count);
  void Log(int32_t level, const char *function, const char *text);

 private:
  const JobSettings &settings_;
  JobReport *report_;
  uint32_t writes_ = 0;
  HostJob *previous_;
};

// The writer, the logger and the colour-engine slots of a services table.
void FillHostServices(RixHostServices *services);

}  // namespace rixhost
