/*
 * Answers which environment and run mode the process is in, and turns either name into the module
 * path of a configuration layer. Names come fresh from the process environment on each call,
 * except that a non-empty in-process override wins over SYNC_ENV. The override is the only state
 * kept here, and its mutex covers it alone.
 */
#include "conf/environment.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "desktop_utils/string_utils.h"

namespace quarn {
namespace {

// Function-local statics are built on first use, so an override set during static initialisation
// finds both the mutex and the text ready.
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& override_env_value() {
  static std::string value;
  return value;
}

std::string read_variable(std::string_view name) {
  // getenv needs a terminated string, which a view does not promise, hence the copy. An unset
  // variable gives null and becomes empty text.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

// Whether the name, without regard to case, is a member of E.
template <typename E>
bool names_member(const std::string& lower_name) {
  for (std::string_view value : enum_values<E>())
    if (casefold(value) == lower_name) return true;
  return false;
}

std::optional<std::string> module_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string lower = casefold(name);
  const bool built_in = names_member<QuarnPublicEnvironments>(lower) || names_member<Modes>(lower);
  // "PINDLE" and "pindle" both give "quarn.conf.pindle", while "TEST", a private name, gives
  // "bin.conf.test".
  return fmt::format("{}.conf.{}", built_in ? "quarn" : "bin", lower);
}

}  // namespace

void Environment::override_env(std::string_view env) {
  std::lock_guard lock(override_mutex());
  override_env_value() = std::string(env);
}

std::string Environment::environment_name() {
  {
    std::lock_guard lock(override_mutex());
    if (!override_env_value().empty()) return override_env_value();
  }
  return read_variable(SYNC_ENV_KEY);
}

std::string Environment::mode_name() { return read_variable(SYNC_MODE_KEY); }

bool Environment::is_development() { return environment_name() == QuarnPublicEnvironments::DEVELOPMENT; }
bool Environment::is_mock_qfd() { return environment_name() == QuarnPublicEnvironments::MOCK_QFD; }
bool Environment::is_test() { return environment_name() == QuarnPrivateEnvironments::TEST; }
bool Environment::is_pindle() { return environment_name() == QuarnPublicEnvironments::PINDLE; }

std::optional<std::string> Environment::environment_module_path() { return module_path(environment_name()); }

std::optional<std::string> Environment::mode_module_path() {
  // Checking first makes a misspelt mode throw here instead of becoming a "bin.conf." path.
  verify_mode();
  return module_path(mode_name());
}

bool Environment::is_quarn_desktop() { return mode_name() == Modes::QUARN_DESKTOP; }

bool Environment::is_gen4() {
  const std::string mode = mode_name();
  return mode.empty() || mode == Modes::GEN4;
}

void Environment::verify_mode() {
  const std::string mode = mode_name();
  if (mode.empty() || enum_contains<Modes>(mode)) return;
  throw InvalidSyncModeError(fmt::format(
      "{} is set to \"{}\"; it must be unset, empty, \"{}\" or \"{}\".", SYNC_MODE_KEY, mode, Modes::GEN4,
      Modes::QUARN_DESKTOP));
}

}  // namespace quarn
