// Restores an environment variable (its value, or its absence) at the end
// of a scope, so that a test may set it freely.
#pragma once
#include <cstdlib>
#include <string>

namespace rixtest {

class ScopedEnv {
 public:
  explicit ScopedEnv(const char *name) : name_(name) {
    const char *value = getenv(name);
    had_ = value != nullptr;
    if (had_) saved_ = value;
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, saved_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  bool had_;
  std::string saved_;
};

}  // namespace rixtest
