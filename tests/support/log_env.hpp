// The log level variable set (or unset) for the length of a scope, then restored with the logger
// reinstalled under the old value.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "common/log.hpp"

namespace pak::test {

class ScopedLogEnv {
 public:
  // Sets the variable; with `install`, also reinstalls the logger under the new value.
  explicit ScopedLogEnv(const char* value, bool install = false) {
    if (const char* old = std::getenv(log::kEnvVar)) old_ = old;
    if (value)
      setenv(log::kEnvVar, value, 1);
    else
      unsetenv(log::kEnvVar);
    if (install) log::install();
  }
  ~ScopedLogEnv() {
    if (old_)
      setenv(log::kEnvVar, old_->c_str(), 1);
    else
      unsetenv(log::kEnvVar);
    log::install();
  }
  ScopedLogEnv(const ScopedLogEnv&) = delete;
  ScopedLogEnv& operator=(const ScopedLogEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pak::test
