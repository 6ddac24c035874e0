/*
 * Answers which environment and mode the process runs in and derives configuration module paths
 * from them. The environment name comes from a process-wide override if one is set, otherwise from
 * an environment variable; the mode comes from its variable alone. Values are read anew on each
 * call, so a change shows at once.
 */
#include "util/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace quarn {
namespace {

// A local static is built on first use, so it also works during the start-up of other static
// objects.
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& override_env_value() {
  static std::string value;
  return value;
}

std::string read_variable(std::string_view name) {
  // The copy supplies the terminating null that a string view may lack. Unset and empty variables
  // both give an empty string.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

std::string ascii_upper(std::string text) {
  // Converts ASCII letters only, whatever the locale; other bytes stay as they are.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
  return text;
}

std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

std::optional<std::string> module_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string upper = ascii_upper(name);
  // Case does not matter here: the lookup uses the upper-case form and the path the lower-case
  // one. A name in neither list, such as "Foo", gives "bin.conf.foo".
  const bool built_in = enum_contains<QuarnPublicEnvironments>(upper) || enum_contains<Modes>(upper);
  return fmt::format("{}.conf.{}", built_in ? "quarn" : "bin", ascii_lower(name));
}

}  // namespace

void Environment::override_env(std::string_view env) {
  std::lock_guard lock(override_mutex());
  // An empty name removes the override, because the reader skips an empty value.
  override_env_value() = std::string(env);
}

std::string Environment::environment_name() {
  {
    std::lock_guard lock(override_mutex());
    // The returned copy is made while the lock is held.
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
  // Without this check an unknown mode would be given a path under "bin".
  verify_mode();
  return module_path(mode_name());
}

bool Environment::is_quarn_desktop() { return mode_name() == Modes::QUARN_DESKTOP; }

bool Environment::is_gen4() {
  const std::string mode = mode_name();
  // An unset mode counts as this one, while the desktop mode must be named. The mode is not
  // verified here.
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
