/*
 * Looks up each folder in the environment first and falls back to a path under the user's profile,
 * which itself falls back from HOME to the account database. The documents folder takes a further
 * step: it is read from a configuration file whose own place comes from the roaming folder lookup.
 * Each step gives an absolute path or no value, so a failure passes up through the chain as an
 * empty optional.
 */
#include "os/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace quarn::os {

namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable fails here too, because its first character is the terminating NUL.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // A user without an account entry is reported as return code 0 with a null `result`, so both are
  // tested. The strings of the entry lie in `buffer`, so the path must be copied out before
  // returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || result->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

std::optional<std::string> under_profile(const char* relative) {
  auto profile = user_profile_folder();
  if (!profile) return std::nullopt;
  return *profile + "/" + relative;
}

}  // namespace

std::optional<std::string> user_profile_folder() {
  if (auto home = absolute_env("HOME")) return home;
  return account_home();
}

std::optional<std::string> local_app_data_folder() {
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return data_home;
  return under_profile(".local/share");
}

std::optional<std::string> roaming_app_data_folder() {
  if (auto config_home = absolute_env("XDG_CONFIG_HOME")) return config_home;
  return under_profile(".config");
}

std::optional<std::string> documents_folder() { return xdg_user_dir("DOCUMENTS"); }

std::optional<std::string> windows_folder() { return std::nullopt; }

std::optional<std::string> links_folder() { return std::nullopt; }

std::optional<std::string> xdg_user_dir(const std::string& name) {
  auto config = roaming_app_data_folder();
  if (!config) return std::nullopt;
  std::ifstream file(*config + "/user-dirs.dirs");
  if (!file) return std::nullopt;
  // Lines of the form XDG_DOCUMENTS_DIR="$HOME/Documents"; the value is either absolute or
  // relative to $HOME written as "$HOME/...". The last line for a name wins.
  const std::string prefix = "XDG_" + name + "_DIR=";
  std::optional<std::string> found;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Five is the length of "$HOME". With the profile "/home/u", "$HOME/Documents" becomes
    // "/home/u/Documents". "$HOMEDIR/x" is left unexpanded because its sixth character is not a
    // slash, and the test for an absolute path below then drops it.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      auto profile = user_profile_folder();
      if (!profile) continue;
      value = *profile + value.substr(5);
    }
    if (value.empty() || value.front() != '/') continue;
    found = value;
  }
  return found;
}

}  // namespace quarn::os
