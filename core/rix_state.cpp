// Releasing what a job holds in the module state: the one list of the
// per-job fields that the job begin, the job end and RixDeinitialize share.
#include "core/rix_state.h"

#include <openssl/crypto.h>

#include <cstring>
#include <cwchar>

#include "core/job_spool.h"
#include "pal/pal.h"

void RixFreeOwned(const void *block) { PalFree(const_cast<void *>(block)); }

void FreeSecretText(wchar_t *&field) {
  if (field) OPENSSL_cleanse(field, std::wcslen(field) * sizeof(wchar_t));
  PalFree(field);
  field = nullptr;
}

void FreeTicketCopy(RixState *state) {
  char *copy = state->ticketCopy;
  if (copy) {
    // Ended by a zero byte (UTF-8) or a zero unit (UTF-16LE); either way two
    // zero bytes follow the text.
    size_t n = 0;
    if (state->ticketCopyUtf16) {
      while (copy[n] != '\0' || copy[n + 1] != '\0') n += 2;
    } else {
      n = std::strlen(copy);
    }
    OPENSSL_cleanse(copy, n);
    PalFree(copy);
  }
  state->ticketCopy = nullptr;
  state->ticketCopyUtf16 = 0;
}

void RixReleaseJobData(RixState *state) {
  RixFreeField(state->jobInfo);
  RixFreeField(state->driverInfo);
  // The ticket's texts and the password are cleared before they go.
  FreeSecretText(state->docNamePatterns);
  FreeSecretText(state->pin);
  FreeSecretText(state->password);
  FreeSecretText(state->votAccessCode);
  FreeSecretText(state->customUserName);
  FreeSecretText(state->customJobName);
  FreeSecretText(state->credentialTarget);
  // Read from the printer data by each job begin: a job that names no
  // folder must not dump into the one an earlier job named.
  RixFreeField(state->dumpFolder);
  FreeTicketCopy(state);
  JobSpoolRelease(state);
  // Only a job's own ticket may ask for custom names (and only for a
  // stored job): a stored job before it must not carry them into the next.
  state->customUserNameWanted = 0;
  state->customJobNameWanted = 0;
  state->writeFailed = 0;
  state->privateJobWithheld = 0;
}
