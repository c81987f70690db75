// The test host's callbacks: the writer into the job's output, the logger
// into the job's report, and the colour engine over LittleCMS, each behind
// one guard that keeps the host's exceptions out of the module.
#include "tools/rixhost/host_callbacks.h"

#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "tools/rixhost/lcms_engine.h"

namespace rixhost {

namespace {

thread_local HostJob *gCurrentJob = nullptr;

// Runs a callback's work; an exception it throws is noted in the job (when
// there is one) and the module gets `failed` instead. The module is not
// written to carry an exception through its frames (some are C), and a host
// must answer every call with a result.
template <typename R, typename Work>
R Guarded(HostJob *job, const char *what, R failed, Work &&work) noexcept {
  try {
    return work();
  } catch (const std::exception &e) {
    if (job) job->NoteFailure(what, e.what());
  } catch (...) {
    if (job) job->NoteFailure(what, "an exception that is no std::exception");
  }
  return failed;
}

// Made before main, when no job runs yet, so that no thread ever makes it
// while another reads it.
const locale_t kUtf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));

// The module's wide text (%ls, %lc) leaves as UTF-8, whatever the process's
// locale: the thread formats under a UTF-8 character type for the call.
void FormatUtf8(char *text, size_t size, const char *format, va_list args) {
  va_list again;
  va_copy(again, args);
  locale_t previous = kUtf8Locale ? uselocale(kUtf8Locale) : static_cast<locale_t>(0);
  const int n = std::vsnprintf(text, size, format, args);
  if (kUtf8Locale) uselocale(previous);
  // Text that is no Unicode (a lone surrogate) goes out as far as it can.
  if (n < 0 && std::vsnprintf(text, size, format, again) < 0) text[0] = '\0';
  va_end(again);
}

int32_t WINAPI HostWriteCallback(uint32_t context, const void *bytes, uint32_t count) {
  HostHeap heap;
  auto *job = reinterpret_cast<HostJob *>(static_cast<uintptr_t>(context));
  if (!job) return 1;
  return Guarded(job, "the host's writer", int32_t{1},
                 [&] { return job->Write(static_cast<const uint8_t *>(bytes), count); });
}

void WINAPI HostLogCallback(int32_t level, const char *function, const char *format,
                            va_list args) {
  HostHeap heap;
  char text[2048];
  FormatUtf8(text, sizeof(text), format ? format : "", args);
  HostJob *job = gCurrentJob;
  if (!job) return;
  Guarded(job, "the host's logger", 0, [&] {
    job->Log(level, function ? function : "", text);
    return 0;
  });
}

// The colour engine's slots, filled once before main and only read after.
const RixHostServices kEngine = [] {
  RixHostServices engine = {};
  LcmsEngineInstall(&engine);
  return engine;
}();

// Each slot is called through a wrapper that keeps the engine's allocations
// outside the module's allocation hook and its exceptions inside the host.
#define RIXHOST_WRAP(slot, failed, R, params, args)                                         \
  R WINAPI Wrapped_##slot params {                                                          \
    HostHeap heap;                                                                          \
    return Guarded(gCurrentJob, "the colour engine", R(failed), [&] { return kEngine.slot args; }); \
  }
RIXHOST_WRAP(cmmInitialize, 0, uint32_t, (void), ())  // no context
RIXHOST_WRAP(cmmTerminate, kLcmsFailed, uint32_t, (uint32_t c), (c))
RIXHOST_WRAP(cmmOp1, kLcmsFailed, uint32_t, (uint32_t o), (o))
RIXHOST_WRAP(cmmOp2, kLcmsFailed, uint32_t, (uint32_t c, uint32_t a, uint32_t b), (c, a, b))
RIXHOST_WRAP(cmmProfileQuery, kLcmsFailed, uint32_t, (uint32_t c, uint32_t a, uint32_t b), (c, a, b))
RIXHOST_WRAP(cmmOp4, kLcmsFailed, uint32_t, (uint32_t a, uint32_t b, uint32_t c), (a, b, c))
RIXHOST_WRAP(cmmConvertColors, kLcmsFailed, uint32_t, (uint32_t w, const void *s, void *d, uint32_t z),
             (w, s, d, z))
RIXHOST_WRAP(cmmOp6, kLcmsFailed, uint32_t, (uint32_t a, uint32_t b, uint32_t c), (a, b, c))
RIXHOST_WRAP(cmmConvertImage, kLcmsFailed, uint32_t,
             (uint32_t w, const RixImage *s, RixImage *d, uint32_t z), (w, s, d, z))
RIXHOST_WRAP(cmmOp8, kLcmsFailed, uint32_t,
             (uint32_t c, uint32_t a, uint32_t b, uint32_t d, uint32_t e, uint32_t f),
             (c, a, b, d, e, f))
RIXHOST_WRAP(cmmCreateWorld, kLcmsFailed, uint32_t,
             (uint32_t c, const void *s, const void *d, uint32_t i, uint32_t f, uint32_t *w),
             (c, s, d, i, f, w))
RIXHOST_WRAP(cmmDeleteWorld, kLcmsFailed, uint32_t, (uint32_t w), (w))
RIXHOST_WRAP(cmmLoadWorld, kLcmsFailed, uint32_t,
             (uint32_t c, const void *d, uint32_t z, uint32_t *w), (c, d, z, w))
#undef RIXHOST_WRAP

}  // namespace

HostJob::HostJob(const JobSettings &settings, JobReport *report)
    : settings_(settings), report_(report), previous_(gCurrentJob) {
  gCurrentJob = this;
}

HostJob::~HostJob() { gCurrentJob = previous_; }

void HostJob::NoteFailure(const char *what, const char *why) noexcept {
  try {
    if (report_->hostError.empty()) report_->hostError = std::string(what) + ": " + why;
  } catch (...) {
    // No room even for the message: the failure result still reaches the module.
  }
}

int32_t HostJob::Write(const uint8_t *bytes, uint32_t count) {
  ++writes_;
  if (settings_.failWriteAt != 0 && writes_ == settings_.failWriteAt) return 1;
  if (settings_.output) {
    std::string error;
    if (!settings_.output->Write(bytes, count, &error)) {
      NoteFailure("the job's output", error.c_str());
      return 1;
    }
  } else {
    report_->output.insert(report_->output.end(), bytes, bytes + count);
  }
  // Counted once the bytes are placed, so a write that failed or threw is
  // not in the report.
  report_->writeSizes.push_back(count);
  report_->outputSize += count;
  return 0;
}

void HostJob::Log(int32_t level, const char *function, const char *text) {
  if (settings_.echoLog && level <= settings_.echoLevel)
    std::fprintf(stderr, "[%d] %s: %s\n", level, function, text);
  report_->log.push_back(std::to_string(level) + "|" + function + "|" + text);
}

void FillHostServices(RixHostServices *services) {
  services->write = HostWriteCallback;
  services->log = HostLogCallback;
  services->cmmInitialize = Wrapped_cmmInitialize;
  services->cmmTerminate = Wrapped_cmmTerminate;
  services->cmmOp1 = Wrapped_cmmOp1;
  services->cmmOp2 = Wrapped_cmmOp2;
  services->cmmProfileQuery = Wrapped_cmmProfileQuery;
  services->cmmOp4 = Wrapped_cmmOp4;
  services->cmmConvertColors = Wrapped_cmmConvertColors;
  services->cmmOp6 = Wrapped_cmmOp6;
  services->cmmConvertImage = Wrapped_cmmConvertImage;
  services->cmmOp8 = Wrapped_cmmOp8;
  services->cmmCreateWorld = Wrapped_cmmCreateWorld;
  services->cmmDeleteWorld = Wrapped_cmmDeleteWorld;
  services->cmmLoadWorld = Wrapped_cmmLoadWorld;
}

}  // namespace rixhost
