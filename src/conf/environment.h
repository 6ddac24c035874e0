// The run mode and the environment of this process, read from the environment variables SYNC_MODE and
// SYNC_ENV, and the names of the configuration layers they choose.
//
// Class-level only. The variables are read at each call; the in-process environment override is
// guarded by a mutex private to the source file. Any thread may call.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

// SYNC_MODE holds a value other than empty, "GEN4" or "QUARN_DESKTOP".
class InvalidSyncModeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environments that have a layer of the program's own configuration (values equal the names).
QUARN_ENUM(QuarnPublicEnvironments, std::string_view, DEVELOPMENT, PINDLE, AUTO_UPDATE_RELEASE, AUTOMATED_AUTO_UPDATE,
           MOCK_QFD);

// Environments of the maker's own infrastructure; their layers are not part of the product.
QUARN_ENUM(QuarnPrivateEnvironments, std::string_view, TEST, JENKINS, AUTOMATED_AUTO_UPDATE_FRAMEWORK, REMOTE_RELEASE);

// The run modes: GEN4 mirrors a folder tree (also the mode when SYNC_MODE is unset or empty);
// QUARN_DESKTOP serves the Morvik drive process.
QUARN_ENUM(Modes, std::string_view, GEN4, QUARN_DESKTOP);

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
