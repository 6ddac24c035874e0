/*
 * Sets the environment and mode variables to tabled values and checks which configuration layer
 * Environment derives from each, and which of its yes/no checks agree. A name given to
 * override_env wins over the environment variable until an empty string clears it. That override
 * is static state, so the environment tests clear it before they rely on the variable.
 */
#include "conf/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_environment_variable.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;

// No value means the variable is unset; no module_path means that no layer is chosen, the result
// for both unset and empty.
struct EnvironmentCase {
  std::optional<std::string> value;
  std::optional<std::string> module_path;
};

TEST(EnvironmentTest, EnvironmentNamesChooseLayers) {
  // Layer names come out in lower case: Mock_Qfd gives quarn.conf.mock_qfd. A name such as custom
  // is not refused but gets a path under bin.conf.
  const EnvironmentCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"pindle", "quarn.conf.pindle"},
      {"Mock_Qfd", "quarn.conf.mock_qfd"},
      {"AUTOMATED_AUTO_UPDATE", "quarn.conf.automated_auto_update"},
      {"gen4", "quarn.conf.gen4"},  // a mode's name names the mode's layer
      {"TEST", "bin.conf.test"},    // the maker's own environments live outside the program
      {"Jenkins", "bin.conf.jenkins"},
      {"custom", "bin.conf.custom"},
  };
  Environment::override_env("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnvironmentVariable env(std::string(Environment::SYNC_ENV_KEY), c.value);
    EXPECT_EQ(Environment::environment_module_path(), c.module_path);
  }
}

TEST(EnvironmentTest, EnvironmentChecksAreExact) {
  Environment::override_env("");
  ScopedEnvironmentVariable env(std::string(Environment::SYNC_ENV_KEY), "pindle");
  // The yes/no checks compare case: pindle picks a layer in the table above, yet it is not PINDLE
  // here.
  EXPECT_FALSE(Environment::is_pindle());
  {
    // Replaces the outer value for this block; the last check of the test needs pindle back
    // afterwards.
    ScopedEnvironmentVariable exact(std::string(Environment::SYNC_ENV_KEY), "PINDLE");
    EXPECT_TRUE(Environment::is_pindle());
    EXPECT_FALSE(Environment::is_development());
  }
  Environment::override_env("TEST");
  EXPECT_TRUE(Environment::is_test());
  EXPECT_FALSE(Environment::is_pindle());
  EXPECT_EQ(Environment::environment_module_path(), "bin.conf.test");
  Environment::override_env("MOCK_QFD");
  EXPECT_TRUE(Environment::is_mock_qfd());
  Environment::override_env("DEVELOPMENT");
  EXPECT_TRUE(Environment::is_development());
  Environment::override_env("");
  EXPECT_EQ(Environment::environment_name(), "pindle");
}

struct ModeCase {
  std::optional<std::string> value;
  bool valid;
  bool gen4;
  bool quarn_desktop;
  std::optional<std::string> module_path;
};

TEST(EnvironmentTest, ModesAgreeAndBadModesAreRefused) {
  const ModeCase cases[] = {
      {std::nullopt, true, true, false, std::nullopt},
      {"", true, true, false, std::nullopt},
      {"GEN4", true, true, false, "quarn.conf.gen4"},
      {"QUARN_DESKTOP", true, false, true, "quarn.conf.quarn_desktop"},
      {"gen4", false, false, false, std::nullopt},
      {"Quarn_Desktop", false, false, false, std::nullopt},
      {"DRIVE", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnvironmentVariable mode(std::string(Environment::SYNC_MODE_KEY), c.value);
    // A bad mode makes both checks false without a throw, so lower-case gen4 is neither mode.
    // Unset and empty count as gen4 but name no layer.
    EXPECT_EQ(Environment::is_gen4(), c.gen4);
    EXPECT_EQ(Environment::is_quarn_desktop(), c.quarn_desktop);
    if (c.valid) {
      EXPECT_NO_THROW(Environment::verify_mode());
      EXPECT_EQ(Environment::mode_module_path(), c.module_path);
    } else {
      EXPECT_THROW(Environment::verify_mode(), InvalidSyncModeError);
      EXPECT_THROW(Environment::mode_module_path(), InvalidSyncModeError);
    }
  }
}

}  // namespace
}  // namespace quarn
