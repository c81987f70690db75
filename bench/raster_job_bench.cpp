// The whole job on a real page: the test host program printing a 600 dpi
// US-letter page of a colour-management manual (5,100 x 6,600 RGB, made by
// bench/real_page/make_page.sh) in raster and in image mode, and
// Ghostscript's pxlcolor device turning the same raster into PCL XL, the
// peer a user could pick instead. Wall time of each program run; in_job_ms
// is the host's own figure (job begin to job end, page reading excluded).
//
// RIX_REAL_PAGE names a ready page (else one is rendered once into the
// build tree, with the photograph RIX_REAL_PAGE_PHOTO if given);
// RIX_BASELINE_DIR names a folder with an earlier rixhost and librix.so,
// run side by side for before/after figures.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

const std::string &RealPage() {
  static const std::string path = [] {
    if (const char *p = std::getenv("RIX_REAL_PAGE")) return std::string(p);
    const std::string out = std::string(RIX_BINARY_DIR) + "/real_page.ppm";
    if (!Exists(out)) {
      const char *photo = std::getenv("RIX_REAL_PAGE_PHOTO");
      const std::string command = "bash '" + std::string(RIX_SOURCE_DIR) +
                                  "/bench/real_page/make_page.sh' '" + out + "' '" +
                                  (photo ? photo : "") + "'";
      if (std::system(command.c_str()) != 0) std::remove(out.c_str());
    }
    return out;
  }();
  return path;
}

// Runs a command; its wall time, and the host's "N.N ms" figure if it
// printed one.
bool Run(const std::string &command, double *seconds, double *hostMs) {
  const auto start = std::chrono::steady_clock::now();
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  const int rc = pclose(p);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t ms = text.find(" ms,");
  if (hostMs != nullptr && ms != std::string::npos) {
    const size_t from = text.rfind(", ", ms);
    *hostMs = std::atof(text.c_str() + (from == std::string::npos ? 0 : from + 2));
  }
  return rc == 0;
}

void RunHost(benchmark::State &st, const std::string &dir, const std::string &module,
             const char *mode) {
  const std::string &page = RealPage();
  if (!Exists(page)) {
    st.SkipWithError("no real page (needs gs and python3)");
    return;
  }
  const std::string host = dir + "/rixhost";
  if (!Exists(host)) {
    st.SkipWithError("no rixhost there");
    return;
  }
  const std::string out = std::string(RIX_BINARY_DIR) + "/raster_job_bench.prn";
  std::string command = "'" + host + "' --page '" + page + "' --mode " + mode +
                        " --dpi 600 -o '" + out + "'";
  if (!module.empty()) command += " --module '" + module + "'";
  command += " 2>/dev/null";
  double hostMs = 0, sum = 0;
  for (auto _ : st) {
    double seconds = 0;
    if (!Run(command, &seconds, &hostMs)) {
      st.SkipWithError("rixhost failed");
      break;
    }
    sum += hostMs;
    st.SetIterationTime(seconds);
  }
  struct stat info = {};
  stat(out.c_str(), &info);
  st.counters["in_job_ms"] = st.iterations() ? sum / double(st.iterations()) : 0;
  st.counters["bytes"] = double(info.st_size);
  std::remove(out.c_str());
}

void BM_RixhostRaster(benchmark::State &st) {
  RunHost(st, std::string(RIX_BINARY_DIR) + "/tools/rixhost", "", "raster");
}
void BM_RixhostImage(benchmark::State &st) {
  RunHost(st, std::string(RIX_BINARY_DIR) + "/tools/rixhost", "", "image");
}

void RunBaseline(benchmark::State &st, const char *mode) {
  const char *dir = std::getenv("RIX_BASELINE_DIR");
  if (dir == nullptr) {
    st.SkipWithError("RIX_BASELINE_DIR not set");
    return;
  }
  RunHost(st, dir, std::string(dir) + "/librix.so", mode);
}
void BM_BaselineRixhostRaster(benchmark::State &st) { RunBaseline(st, "raster"); }
void BM_BaselineRixhostImage(benchmark::State &st) { RunBaseline(st, "image"); }

// Ghostscript draws the page's raster 1:1 on a letter page at 600 dpi and
// writes it with its colour PCL XL device.
void BM_GhostscriptPxlcolor(benchmark::State &st) {
  const std::string &page = RealPage();
  std::ifstream in(page, std::ios::binary);
  // The header's tokens, past comment lines.
  auto token = [&in] {
    std::string t;
    while (in >> t && t[0] == '#') std::getline(in, t);
    return t;
  };
  const std::string magic = token();
  const uint32_t w = uint32_t(std::atoi(token().c_str()));
  const uint32_t h = uint32_t(std::atoi(token().c_str()));
  token();  // the maximum value
  in.get();
  const long offset = long(in.tellg());
  if (!in || magic != "P6" || w == 0 || h == 0 || Exists("/usr/bin/gs") == false) {
    st.SkipWithError("no real page or no gs");
    return;
  }
  const std::string ps = std::string(RIX_BINARY_DIR) + "/raster_job_bench.ps";
  {
    std::ofstream out(ps);
    out << "%!PS\n/f (" << page << ") (r) file def f " << offset << " setfileposition\n"
        << "612 792 scale /DeviceRGB setcolorspace\n"
        << "<< /ImageType 1 /Width " << w << " /Height " << h
        << " /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [" << w << " 0 0 -" << h
        << " 0 " << h << "] /DataSource f >> image showpage\n";
  }
  const std::string out = std::string(RIX_BINARY_DIR) + "/raster_job_bench.pxl";
  const std::string command = "gs -q -dNOPAUSE -dBATCH -dNOSAFER -sDEVICE=pxlcolor -r600 -g" +
                              std::to_string(w) + "x" + std::to_string(h) + " -sOutputFile='" +
                              out + "' '" + ps + "' 2>&1";
  for (auto _ : st) {
    double seconds = 0;
    if (!Run(command, &seconds, nullptr)) {
      st.SkipWithError("gs failed");
      break;
    }
    st.SetIterationTime(seconds);
  }
  struct stat info = {};
  stat(out.c_str(), &info);
  st.counters["bytes"] = double(info.st_size);
  std::remove(out.c_str());
  std::remove(ps.c_str());
}

BENCHMARK(BM_RixhostRaster)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BaselineRixhostRaster)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RixhostImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BaselineRixhostImage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_GhostscriptPxlcolor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
