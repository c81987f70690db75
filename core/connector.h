// The connector launcher: at the end of a job whose ticket asks for big-data
// collection, the driver's connector program is started as the job's user
// with a copy of the job's print ticket.
#pragma once

#include <cstdint>
#include <string>

#include "winapi/winapi.h"

struct RixState;

enum : uint32_t { RIX_CONNECTOR_FIELD_CHARS = 260, RIX_CONNECTOR_COMMAND_LINE_CHARS = 1024 };

// One launch, made for it and released at its end.
struct ConnectorLaunchRecord {
  std::wstring programPath;  // empty for none
  wchar_t driverVersion[RIX_CONNECTOR_FIELD_CHARS];
  wchar_t modelName[RIX_CONNECTOR_FIELD_CHARS];
  wchar_t printerName[RIX_CONNECTOR_FIELD_CHARS];
  uint32_t jobId;
  wchar_t ticketFileName[RIX_CONNECTOR_FIELD_CHARS];
  wchar_t containerId[RIX_CONNECTOR_FIELD_CHARS];
  HANDLE userToken;  // primary token duplicated from the job user's, or null
  LPVOID environment;  // the user's environment block, or null
};

// 1 when the program path was built and the file exists.
int32_t ConnectorFindExe(RixState *state, ConnectorLaunchRecord *record);
// 1 when every field of the record was filled (the ticket file written).
int32_t ConnectorPrepare(RixState *state, ConnectorLaunchRecord *record);
// Opens the client-side-rendering printer key (rendering) or the driver key
// (driverA or driverB) for reading; the RegOpenKeyExW result.
LONG ConnectorOpenKey(RixState *state, HKEY *key, bool driverA, bool driverB, bool rendering);
// The device's container id, "unknown" when it has none. Returns 1.
int32_t ConnectorGetContainerId(RixState *state, ConnectorLaunchRecord *record);
// Fills the command line (RIX_CONNECTOR_COMMAND_LINE_CHARS) or leaves it
// empty.
void ConnectorBuildCommandLine(wchar_t *commandLine, const ConnectorLaunchRecord *record);

// The ticket with the values of its secret parameters (job PIN, job
// passcode, access code) removed, a parameter's name read as the ticket
// reader reads it; everything else stays as it was.
std::string ConnectorTicketWithoutSecrets(const char *ticket);
// The same for a UTF-16LE ticket that ends in a zero unit; the result is
// UTF-16LE bytes.
std::string ConnectorTicketWithoutSecretsUtf16(const char *ticket);
