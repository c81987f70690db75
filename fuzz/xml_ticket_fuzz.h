// One fuzz input through the XML reader and the print-ticket consumer: the
// bytes are read as the job begin reads a ticket (into a module state), and
// once more through the reader alone with the flags and encoding the first
// byte chooses. Shared by the libFuzzer target and the corpus replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>

#include "cmn/cmn_stream_mem.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "core/ticket_options.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "printticket/rix_hyb_xml_consumer.h"
#include "printticket/ticket_tables.h"
#include "xml/xml_reader.h"

namespace rixfuzz {

inline void WINAPI QuietLog(int32_t, const char *, const char *, va_list) {}

// Touches everything an event hands over, so that a stale or short pointer
// shows under the address sanitizer.
class CheckingConsumer : public xmlConsumer {
 public:
  uint64_t sum = 0;
  uint32_t beginElement(const xmlName_t &name, const xmlNamespaceList &declarations,
                        xmlAttributes &attributes, void *) override {
    touch(name.name);
    for (xmlNamespace *ns : declarations) touch(ns->getUri());
    for (uint32_t i = 0; i < attributes.getCount(); ++i) {
      touch(attributes[i].name.name);
      touch(attributes[i].value);
    }
    return 1;
  }
  uint32_t endElement(const xmlName_t &name, void *) override {
    touch(name.name);
    return 1;
  }
  uint32_t elementData(const wchar_t *text, uint32_t length, void *) override {
    for (uint32_t i = 0; i < length; ++i) sum += static_cast<uint32_t>(text[i]);
    return 1;
  }
  uint32_t comment(const wchar_t *text, uint32_t length, void *context) override {
    return elementData(text, length, context);
  }
  uint32_t instruction(const wchar_t *target, const wchar_t *data, uint32_t length,
                       void *context) override {
    touch(target);
    elementData(data, length, context);
    return xmlConsumer::instruction(target, data, length, context);
  }

 private:
  void touch(const wchar_t *s) {
    if (s == nullptr) return;
    for (; *s != 0; ++s) sum += static_cast<uint32_t>(*s);
  }
};

inline void ReleaseTicketStrings(RixState *s) {
  wchar_t **fields[] = {&s->docNamePatterns, &s->pin,           &s->credentialTarget,
                        &s->votAccessCode,   &s->customJobName, &s->customUserName};
  for (wchar_t **f : fields) {
    PalFree(*f);
    *f = nullptr;
  }
}

inline int FuzzXmlTicket(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (gRixHostServices.log == nullptr) gRixHostServices.log = &QuietLog;

  // As the job begin reads it.
  std::unique_ptr<RixState> state(new RixState());
  RixJobInfo job = {};
  job.ticket = data;
  job.ticketSize = static_cast<uint32_t>(size);
  int32_t r = RixReadPrintTicket(state.get(), &job);
  if (r != RIX_OK && r != RIX_E_TICKET) abort();
  ReleaseTicketStrings(state.get());

  // The reader alone: flags and encoding from the first byte, a tiny
  // initial buffer so that every token makes it grow.
  if (size == 0) return 0;
  uint32_t flags = (data[0] & 0x7) << 1;
  uint32_t encoding = (data[0] >> 3) % 3;
  try {
    cmnStreamMem stream(const_cast<uint8_t *>(data + 1), static_cast<uint32_t>(size - 1), 1,
                        false);
    xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
    xmlReader reader(L"Fuzz", &stream, &table, flags, encoding, 1);
    CheckingConsumer consumer;
    uint32_t result = reader.parse(&consumer, nullptr);
    if (result != 0 && result != 1 && result != 3) abort();
    // A finished or failed reader answers at once.
    if (result != 3 && reader.parse(&consumer, nullptr) != result) abort();
  } catch (const std::exception &) {
    // Only the reader's constructor throws (encoding not detected).
  }
  return 0;
}

}  // namespace rixfuzz
