// The XML reader over print tickets: the sample ticket as the job begin
// reads it, and long documents in UTF-8 and UTF-16 (throughput of the token
// scans and the buffer's growth).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cmn/cmn_stream_mem.h"
#include "host/host_services.h"
#include "printticket/rix_hyb_xml_consumer.h"
#include "printticket/ticket_tables.h"
#include "support/test_paths.h"
#include "winapi/utf16.h"
#include "xml/xml_reader.h"

namespace {

void WINAPI QuietLog(int32_t, const char *, const char *, va_list) {}

std::string SampleTicket() {
  std::ifstream in(std::string(rixtest::SourceDir()) + "/samples/ticket.xml", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CountingConsumer : public xmlConsumer {
 public:
  uint32_t beginElement(const xmlName_t &, const xmlNamespaceList &, xmlAttributes &,
                        void *) override {
    ++elements;
    return 1;
  }
  uint64_t elements = 0;
};

uint32_t ParseOnce(const std::string &bytes, xmlConsumer &consumer) {
  cmnStreamMem stream(const_cast<char *>(bytes.data()), static_cast<uint32_t>(bytes.size()), 1,
                      false);
  xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
  xmlReader reader(L"Bench", &stream, &table, xmlReader::FlagDropComments, 0, 8192);
  return reader.parse(&consumer, nullptr);
}

void BM_SampleTicket(benchmark::State &state) {
  gRixHostServices.log = &QuietLog;
  const std::string ticket = SampleTicket();
  for (auto _ : state) {
    RixHybXmlConsumer consumer;
    cmnStreamMem stream(const_cast<char *>(ticket.data()), static_cast<uint32_t>(ticket.size()),
                        1, false);
    xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
    xmlReader reader(L"TicketData", &stream, &table, xmlReader::FlagDropComments, 0, 8192);
    benchmark::DoNotOptimize(consumer.parse(&reader));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ticket.size()));
}
BENCHMARK(BM_SampleTicket);

std::string LongDocument(size_t elements) {
  std::string doc = "<r xmlns:p='urn:p'>";
  for (size_t i = 0; i < elements; ++i) {
    doc += "<p:item id='" + std::to_string(i) + "' kind=\"x &amp; y\">some text &#x41;</p:item>\n";
  }
  return doc + "</r>";
}

void BM_LongDocument(benchmark::State &state) {
  std::string doc = LongDocument(static_cast<size_t>(state.range(0)));
  if (state.range(1) != 0) {
    std::wstring units;
    winapi::Utf8ToUtf16(doc, units);
    doc = "\xFF\xFE" + winapi::Utf16PackString(units);
  }
  for (auto _ : state) {
    CountingConsumer consumer;
    benchmark::DoNotOptimize(ParseOnce(doc, consumer));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_LongDocument)->Args({10000, 0})->Args({10000, 1});

void BM_HugeTextRun(benchmark::State &state) {
  const std::string doc = "<r>" + std::string(static_cast<size_t>(state.range(0)), 't') + "</r>";
  for (auto _ : state) {
    CountingConsumer consumer;
    benchmark::DoNotOptimize(ParseOnce(doc, consumer));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_HugeTextRun)->Arg(1 << 20)->Arg(8 << 20);

// Hostile ticket shapes at 1, 2 and 4 times a base size: namespace
// declarations on one tag, siblings that each declare a new URI, and
// attributes on one tag. The time per item stays flat when the reader's
// cost is linear in the ticket's size.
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

void ParseShape(benchmark::State &state, std::string (*make)(int64_t)) {
  gRixHostServices.log = &QuietLog;
  const std::string doc = make(state.range(0));
  for (auto _ : state) {
    CountingConsumer consumer;
    if (ParseOnce(doc, consumer) != xmlReader::ResultDone) {
      state.SkipWithError("the document did not parse");
      break;
    }
    benchmark::DoNotOptimize(consumer.elements);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_NamespaceDeclarationsOnOneTag(benchmark::State &state) { ParseShape(state, Declarations); }
void BM_SiblingsDeclaringNewUris(benchmark::State &state) { ParseShape(state, Siblings); }
void BM_AttributesOnOneTag(benchmark::State &state) { ParseShape(state, Attributes); }

BENCHMARK(BM_NamespaceDeclarationsOnOneTag)
    ->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SiblingsDeclaringNewUris)
    ->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttributesOnOneTag)
    ->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
