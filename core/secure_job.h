// The secure-job hand-off's roads, apart from their entry in the job end
// (SecureJobHandOff, core/job_end_seams.h) so that tests can drive each one.
#pragma once

#include <cstdint>

struct RixState;
struct RixJobInfo;

// The PIN road: the password from the credential store, PJLPinEncrypt, the
// encrypted file to the host. 0 when every piece reached the host, the
// host's value when it refused one, otherwise the road's failure code.
int32_t SecurePinRoad(RixState *state, const RixJobInfo *job);
// The certificate road: the public key from the job record's certificate,
// then HandleRSAEncryption. Results as for the PIN road.
int32_t SecureCertificateRoad(RixState *state, const RixJobInfo *job);
// A fresh job key, RSAEncrypt in device-key or smart-card mode (the state's
// smart-card flag), the encrypted file to the host.
int32_t HandleRSAEncryption(RixState *state, const uint8_t *publicKey, uint32_t publicKeyLength);

// Sends the encrypted file to the host in pieces of at most 65,535 bytes
// until it ends or the host refuses a piece, then deletes it: 0, the host's
// value, or ERROR_GEN_FAILURE when the file cannot be read to its end.
int32_t SendSecureJobFile(RixState *state, const wchar_t *path, const char *function);
