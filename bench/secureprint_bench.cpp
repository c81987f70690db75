// A secure PIN job through PJLPinEncrypt against OpenSSL's own
// AES-256-CBC over the same bytes with the same file reads and writes
// (256 KB pieces), and the peak resident memory after each size: the
// library reads the job in pieces, so the peak must not grow with the job.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/secure_writer.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

const wchar_t kIn[] = L"c:\\spbench\\job.prn";
const wchar_t kOut[] = L"c:\\spbench\\secure.prn";

void MakeJob(size_t bytes) {
  std::filesystem::create_directories(winconfig::HostPath(L"c:\\spbench"));
  const std::string path = winconfig::HostPath(kIn);
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == bytes) return;
  FILE *f = fopen(path.c_str(), "wb");
  const std::string head = "@PJL JOB\n@PJL ENTER LANGUAGE=PCLXL\n";
  fwrite(head.data(), 1, head.size(), f);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 24);
  for (size_t left = bytes - head.size(); left > 0;) {
    const size_t n = left < block.size() ? left : block.size();
    fwrite(block.data(), 1, n, f);
    left -= n;
  }
  fclose(f);
}

double PeakMegabytes() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_PJLPinEncrypt(benchmark::State &state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  MakeJob(bytes);
  const double before = PeakMegabytes();
  for (auto _ : state) {
    if (PJLPinEncrypt(kIn, kOut, L"1234", 4) != 1) state.SkipWithError("PJLPinEncrypt failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["peak_MB"] = PeakMegabytes();
  // How far the runs raised the process's peak above what it had before.
  state.counters["peak_growth_MB"] = PeakMegabytes() - before;
}

// The peer: read, encrypt with EVP AES-256-CBC and PKCS #7 padding, write.
void BM_OpensslAes256Cbc(benchmark::State &state) {
  const size_t bytes = size_t(state.range(0)) << 20;
  MakeJob(bytes);
  const std::string in = winconfig::HostPath(kIn), out = winconfig::HostPath(kOut);
  unsigned char key[32] = {1}, iv[16] = {2};
  std::vector<unsigned char> plain(262144), cipher(262144 + 16);
  for (auto _ : state) {
    FILE *src = fopen(in.c_str(), "rb");
    FILE *dst = fopen(out.c_str(), "wb");
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    size_t n;
    int length = 0;
    while ((n = fread(plain.data(), 1, plain.size(), src)) > 0) {
      EVP_EncryptUpdate(ctx, cipher.data(), &length, plain.data(), int(n));
      fwrite(cipher.data(), 1, size_t(length), dst);
    }
    EVP_EncryptFinal_ex(ctx, cipher.data(), &length);
    fwrite(cipher.data(), 1, size_t(length), dst);
    EVP_CIPHER_CTX_free(ctx);
    fclose(src);
    fclose(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["peak_MB"] = PeakMegabytes();
}

BENCHMARK(BM_PJLPinEncrypt)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslAes256Cbc)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
