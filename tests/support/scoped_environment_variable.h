// For tests: sets or unsets one environment variable for the life of the object, then restores it.
// Tests that use it must not run other threads that read the environment meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quarn::test_support {

class ScopedEnvironmentVariable {
 public:
  // Sets the variable to the value, or unsets it for no value.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    apply(value);
  }
  ~ScopedEnvironmentVariable() { apply(previous_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace quarn::test_support
