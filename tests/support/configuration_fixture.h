// For tests: a clean configuration for each test. SYNC_ENV and SYNC_MODE are unset, the in-process
// environment override cleared and the shared store dropped before and after the test, so that the
// store a test reads is built from the built-in layers alone (plus what the test sets).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "support/scoped_environment_variable.h"

namespace quarn::test_support {

class ConfigurationTest : public ::testing::Test {
 protected:
  ConfigurationTest() { reset(); }
  ~ConfigurationTest() override { reset(); }

  // Sets SYNC_ENV / SYNC_MODE for the rest of the test (no value unsets) and drops the shared store.
  void set_sync_env(const std::optional<std::string>& value) {
    sync_env_.emplace(std::string(Environment::SYNC_ENV_KEY), value);
    Configuration::reset_shared_instance();
  }
  void set_sync_mode(const std::optional<std::string>& value) {
    sync_mode_.emplace(std::string(Environment::SYNC_MODE_KEY), value);
    Configuration::reset_shared_instance();
  }

 private:
  static void reset() {
    Environment::override_env("");
    Configuration::reset_shared_instance();
  }

  std::optional<ScopedEnvironmentVariable> sync_env_{std::in_place, std::string(Environment::SYNC_ENV_KEY),
                                                     std::nullopt};
  std::optional<ScopedEnvironmentVariable> sync_mode_{std::in_place, std::string(Environment::SYNC_MODE_KEY),
                                                      std::nullopt};
};

}  // namespace quarn::test_support
