// Reading a print ticket's text: UTF-8 and UTF-16 bytes through the
// transcoding streams over a memory stream, as the XML reader reads them
// (4,096-byte buffer, 8,192-byte reads).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cmn/cmn_stream_mem.h"
#include "cmn/cmn_transcode.h"

namespace {

std::string TicketLikeUtf8(size_t bytes) {
  const std::string piece =
      "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\">"
      "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">"
      "210000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>\n"
      "<!-- caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 -->\n";
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

void BM_ReadUtf8(benchmark::State &state) {
  std::string text = TicketLikeUtf8(size_t(state.range(0)));
  std::vector<char> out(8192);
  for (auto _ : state) {
    cmnStreamMem mem(text.data(), uint32_t(text.size()), cmnStream::AccessRead, false);
    cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 4096);
    uint32_t n = 0;
    size_t total = 0;
    while (t.read(out.data(), uint32_t(out.size()), n) && n != 0) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadUtf8)->Arg(16 << 10)->Arg(256 << 10);

void BM_ReadUtf16(benchmark::State &state) {
  std::string text(size_t(state.range(0)), '\0');
  for (size_t i = 0; i < text.size(); i += 2) text[i] = char('a' + (i / 2) % 26);
  std::vector<char> out(8192);
  for (auto _ : state) {
    cmnStreamMem mem(text.data(), uint32_t(text.size()), cmnStream::AccessRead, false);
    cmnTranscodeUTF16 t(&mem, cmnStream::AccessRead, 4096);
    uint32_t n = 0;
    size_t total = 0;
    while (t.read(out.data(), uint32_t(out.size()), n) && n != 0) total += n;
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadUtf16)->Arg(256 << 10);

}  // namespace

BENCHMARK_MAIN();
