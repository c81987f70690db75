// Scans every block the module gives back (through the platform
// allocator's free observer) for texts, as UTF-8 bytes, as UTF-16LE units
// and as wide characters: a test's proof that no copy of a secret is left
// in freed memory.
//
// Including it changes the program's allocator for its whole life: the
// observer is set before main and stays set (nothing else may set or clear
// it), so every block of the module starts zeroed and a reallocation always
// moves. Then a block holds only what was written in its own life, and the
// test's own copies of the texts, freed earlier into the same heap, cannot
// turn up in the unused tail of a block the module frees later.
#pragma once

#include <string.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pal/pal.h"
#include "support/utf16_bytes.h"
#include "winapi/utf16.h"

namespace rixtest {

class FreedTextScan {
 public:
  explicit FreedTextScan(const std::vector<std::string> &texts) {
    for (const std::string &t : texts) {
      std::wstring units;
      winapi::Utf8ToUtf16(t, units);
      needles_.emplace_back(t, t);
      needles_.emplace_back(t + " (UTF-16)", Utf16Bytes(t, false));
      needles_.emplace_back(t + " (wide)", std::string(reinterpret_cast<const char *>(units.data()),
                                                       units.size() * sizeof(wchar_t)));
    }
    static_cast<void>(installed_);  // referenced, so no compiler leaves it out
    current_.store(this);
  }
  ~FreedTextScan() { Stop(); }
  void Stop() { current_.store(nullptr); }
  void ExpectNoneFound() const {
    for (const Needle &n : needles_) EXPECT_EQ(n.found.load(), 0u) << n.name << " in freed memory";
  }

 private:
  struct Needle {
    Needle(std::string n, std::string b) : name(std::move(n)), bytes(std::move(b)) {}
    std::string name, bytes;
    std::atomic<uint32_t> found{0};
  };
  // Sees every block the module frees, on any thread, and matches only
  // while a scan runs.
  static void Observe(const void *block, size_t size) {
    FreedTextScan *scan = current_.load();
    if (scan == nullptr) return;
    for (Needle &n : scan->needles_)
      if (memmem(block, size, n.bytes.data(), n.bytes.size()) != nullptr) ++n.found;
  }
  static bool Install() {
    PalSetFreeObserver(&Observe);
    return true;
  }
  std::deque<Needle> needles_;  // atomic counts stay where they are
  inline static std::atomic<FreedTextScan *> current_{nullptr};
  // The compilers in use initialise it before main, in every program that
  // includes this header.
  inline static const bool installed_ = Install();
};

}  // namespace rixtest
