// Scans every block the module gives back (through the platform
// allocator's free observer) for texts, as UTF-8 bytes, as UTF-16LE units
// and as wide characters: a test's proof that no copy of a secret is left
// in freed memory.
#pragma once

#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pal/pal.h"

namespace rixtest {

class FreedTextScan {
 public:
  explicit FreedTextScan(const std::vector<std::string> &texts) {
    for (const std::string &t : texts) {
      std::string utf16, wide;
      for (char c : t) {
        utf16 += c;
        utf16 += '\0';
        const wchar_t w = static_cast<unsigned char>(c);
        wide.append(reinterpret_cast<const char *>(&w), sizeof w);
      }
      needles_.push_back({t, t, 0});
      needles_.push_back({t + " (UTF-16)", utf16, 0});
      needles_.push_back({t + " (wide)", wide, 0});
    }
    current_ = this;
    PalSetFreeObserver(&Observe);
  }
  ~FreedTextScan() { Stop(); }
  void Stop() {
    PalSetFreeObserver(nullptr);
    current_ = nullptr;
  }
  void ExpectNoneFound() const {
    for (const Needle &n : needles_) EXPECT_EQ(n.found, 0u) << n.name << " in freed memory";
  }

 private:
  struct Needle {
    std::string name, bytes;
    uint32_t found;
  };
  static void Observe(const void *block, size_t size) {
    for (Needle &n : current_->needles_)
      if (memmem(block, size, n.bytes.data(), n.bytes.size()) != nullptr) ++n.found;
  }
  std::vector<Needle> needles_;
  inline static FreedTextScan *current_ = nullptr;
};

}  // namespace rixtest
