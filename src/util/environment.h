// The run mode and the environment of this process, read from the environment variables SYNC_MODE and
// SYNC_ENV, and the names of the configuration layers they choose.
//
// Class-level only. The variables are read at each call; the in-process environment override is
// guarded by a mutex private to the source file. Any thread may call.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn {

// SYNC_MODE holds a value other than empty, "GEN4" or "QUARN_DESKTOP".
class InvalidSyncModeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environments that have a layer of the program's own configuration (values equal the names;
// listed in name order).
struct QuarnPublicEnvironments {
  static constexpr std::string_view AUTOMATED_AUTO_UPDATE = "AUTOMATED_AUTO_UPDATE";
  static constexpr std::string_view AUTO_UPDATE_RELEASE = "AUTO_UPDATE_RELEASE";
  static constexpr std::string_view DEVELOPMENT = "DEVELOPMENT";
  static constexpr std::string_view MOCK_QFD = "MOCK_QFD";
  static constexpr std::string_view PINDLE = "PINDLE";
  static constexpr std::array<std::string_view, 5> values{AUTOMATED_AUTO_UPDATE, AUTO_UPDATE_RELEASE, DEVELOPMENT,
                                                          MOCK_QFD, PINDLE};
};

// Environments of the maker's own infrastructure; their layers are not part of the product.
struct QuarnPrivateEnvironments {
  static constexpr std::string_view AUTOMATED_AUTO_UPDATE_FRAMEWORK = "AUTOMATED_AUTO_UPDATE_FRAMEWORK";
  static constexpr std::string_view JENKINS = "JENKINS";
  static constexpr std::string_view REMOTE_RELEASE = "REMOTE_RELEASE";
  static constexpr std::string_view TEST = "TEST";
  static constexpr std::array<std::string_view, 4> values{AUTOMATED_AUTO_UPDATE_FRAMEWORK, JENKINS, REMOTE_RELEASE,
                                                          TEST};
};

// The run modes: GEN4 mirrors a folder tree (also the mode when SYNC_MODE is unset or empty);
// QUARN_DESKTOP serves the Morvik drive process.
struct Modes {
  static constexpr std::string_view GEN4 = "GEN4";
  static constexpr std::string_view QUARN_DESKTOP = "QUARN_DESKTOP";
  static constexpr std::array<std::string_view, 2> values{GEN4, QUARN_DESKTOP};
};

class Environment {
 public:
  Environment() = delete;

  static constexpr std::string_view SYNC_ENV_KEY = "SYNC_ENV";
  static constexpr std::string_view SYNC_MODE_KEY = "SYNC_MODE";

  // An in-process environment name that takes precedence over SYNC_ENV; an empty value clears it.
  static void override_env(std::string_view env);

  // The environment name: the in-process override, else SYNC_ENV (empty when unset).
  static std::string environment_name();
  // The value of SYNC_MODE (empty when unset).
  static std::string mode_name();

  // Whether the environment name is exactly "DEVELOPMENT", "MOCK_QFD", "TEST", "PINDLE".
  static bool is_development();
  static bool is_mock_qfd();
  static bool is_test();
  static bool is_pindle();

  // The configuration layer named by the environment or the mode: "quarn.conf.{}" with the lower-cased
  // name when the upper-cased name is a public environment or a mode, else "bin.conf.{}" (a layer of an
  // outside package); none when the name is unset or empty. mode_module_path first checks SYNC_MODE
  // (see verify_mode).
  static std::optional<std::string> environment_module_path();
  static std::optional<std::string> mode_module_path();

  static bool is_quarn_desktop();  // SYNC_MODE is exactly "QUARN_DESKTOP"
  static bool is_gen4();           // SYNC_MODE is unset, empty or exactly "GEN4"

  // Throws InvalidSyncModeError unless SYNC_MODE is unset, empty, "GEN4" or "QUARN_DESKTOP", so that
  // is_gen4() and is_quarn_desktop() never disagree. Checked when the configuration is built.
  static void verify_mode();
};

}  // namespace quarn
