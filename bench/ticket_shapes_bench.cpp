// Hostile ticket shapes through the XML reader at 1, 2 and 4 times a base
// size: namespace declarations on one tag, siblings that each declare a new
// URI, and attributes on one tag. The time per item stays flat when the
// reader's cost is linear in the ticket's size.
#include <benchmark/benchmark.h>

#include <string>

#include "cmn/cmn_stream_mem.h"
#include "host/host_services.h"
#include "printticket/ticket_tables.h"
#include "xml/xml_reader.h"

namespace {

void WINAPI QuietLog(int32_t, const char *, const char *, va_list) {}

class CountingConsumer : public xmlConsumer {
 public:
  uint32_t beginElement(const xmlName_t &, const xmlNamespaceList &, xmlAttributes &,
                        void *) override {
    ++elements;
    return 1;
  }
  uint64_t elements = 0;
};

std::string Declarations(int64_t n) {
  std::string s = "<r";
  for (int64_t i = 0; i < n; ++i)
    s += " xmlns:p" + std::to_string(i) + "='urn:n" + std::to_string(i) + "'";
  return s + "/>";
}

std::string Siblings(int64_t n) {
  std::string s = "<r>";
  for (int64_t i = 0; i < n; ++i) s += "<e xmlns='urn:s" + std::to_string(i) + "'/>";
  return s + "</r>";
}

std::string Attributes(int64_t n) {
  std::string s = "<r";
  for (int64_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + "='v'";
  return s + "/>";
}

void Parse(benchmark::State &state, std::string (*make)(int64_t)) {
  gRixHostServices.log = &QuietLog;
  const std::string doc = make(state.range(0));
  for (auto _ : state) {
    cmnStreamMem stream(const_cast<char *>(doc.data()), static_cast<uint32_t>(doc.size()), 1,
                        false);
    xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
    xmlReader reader(L"Bench", &stream, &table, xmlReader::FlagDropComments, 0, 8192);
    CountingConsumer consumer;
    if (reader.parse(&consumer, nullptr) != xmlReader::ResultDone) {
      state.SkipWithError("the document did not parse");
      break;
    }
    benchmark::DoNotOptimize(consumer.elements);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_NamespaceDeclarationsOnOneTag(benchmark::State &state) { Parse(state, Declarations); }
void BM_SiblingsDeclaringNewUris(benchmark::State &state) { Parse(state, Siblings); }
void BM_AttributesOnOneTag(benchmark::State &state) { Parse(state, Attributes); }

BENCHMARK(BM_NamespaceDeclarationsOnOneTag)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiblingsDeclaringNewUris)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttributesOnOneTag)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
