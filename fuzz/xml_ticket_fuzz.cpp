// libFuzzer target: the XML reader and the print-ticket consumer over
// arbitrary ticket bytes. Built by fuzz/build.sh.
#include "fuzz/xml_ticket_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return rixfuzz::FuzzXmlTicket(data, size);
}
