/*
 * Turns the YAML user file of the previous generation into a map of texts, copies chosen entries
 * into the preferences and keeps the migration state there. The parse sorts keys into usable
 * values and refused ones with a reason; a refusal surfaces when migrate_preference asks for that
 * key, not while parsing. The parsed maps and the state are cached in the object under mutex_, and
 * the lock is released around file reads and preference calls, so each cache is checked again
 * before it is filled.
 */
#include "sync/gen3_migration/gen3_preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "os/unique_fd.h"
#include "sync/gen3_migration/gen3_file_manager.h"

namespace quarn {
namespace {

// The tags a plain value may carry: none ("?" for a plain scalar, "!" for a quoted one) or one of
// the standard scalar tags.
bool is_allowed_tag(const std::string& tag) {
  static constexpr std::string_view kStandard = "tag:yaml.org,2002:";
  if (tag.empty() || tag == "?" || tag == "!") return true;
  if (!tag.starts_with(kStandard)) return false;
  // The view is taken before substr on purpose: substr on the string itself would return a
  // temporary, and `kind` would point into freed memory.
  const std::string_view kind = std::string_view(tag).substr(kStandard.size());
  return kind == "str" || kind == "int" || kind == "float" || kind == "bool" || kind == "null";
}

// The file's bytes: a missing or unopenable file is `Gen3PathNotFoundError`; a file that is not a
// regular file or is too large is a format error. Links are not followed.
std::string read_user_file(const std::string& sys_path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then refuses it. A link as the last component fails to open and so counts as not found.
  os::UniqueFd fd(::open(sys_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) throw Gen3PathNotFoundError(sys_path);
  struct stat status{};
  // The open descriptor is examined, not the path, so the checks hold for the very file that is
  // read below.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw Gen3PreferencesFormatError(fmt::format("{} is not a regular file", sys_path));
  }
  if (static_cast<std::uint64_t>(status.st_size) > Gen3Preferences::kMaxFileSize) {
    throw Gen3PreferencesFormatError(fmt::format("{} is larger than {} bytes", sys_path, Gen3Preferences::kMaxFileSize));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Gen3PathNotFoundError(sys_path);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is applied again while reading; `bytes` exceeds
    // it by at most one buffer before this throws.
    if (bytes.size() > Gen3Preferences::kMaxFileSize) {
      throw Gen3PreferencesFormatError(fmt::format("{} is larger than {} bytes", sys_path, Gen3Preferences::kMaxFileSize));
    }
  }
  return bytes;
}

// The document's plain values, and the keys whose values are refused with why.
struct ParsedUserFile {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> refused;
};

ParsedUserFile parse_user_file(const std::string& sys_path, const std::string& bytes) {
  YAML::Node root;
  try {
    root = YAML::Load(bytes);
  } catch (const YAML::Exception& error) {
    throw Gen3PreferencesFormatError(fmt::format("{} is not a YAML document: {}", sys_path, error.what()));
  }
  ParsedUserFile parsed;
  // An empty document loads as a null node and yields no values, which is not a format error.
  if (root.IsNull()) return parsed;
  if (!root.IsMap()) throw Gen3PreferencesFormatError(fmt::format("{} does not hold a map", sys_path));
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    // A null value enters neither map, so migrating its key ends in KeyError rather than in a
    // refusal.
    if (value.IsNull()) continue;
    if (!value.IsScalar() || !is_allowed_tag(value.Tag())) {
      // Recorded instead of thrown, so an odd value under one key does not block the others.
      parsed.refused[key] = value.IsScalar() ? "the tag " + value.Tag() : "not a plain value";
      continue;
    }
    // A quoted scalar ("!") is text as written; a plain one may be a number.
    const bool is_text = value.Tag() == "!" || value.Tag().ends_with(":str");
    // Quoted "007" stays 007, while plain 007 is read as octal and becomes 7.
    parsed.values[key] = is_text ? value.Scalar() : gen3_scalar_text(value.Scalar());
  }
  return parsed;
}

// The digits of `text` without "_" separators, in `base`; none when they do not all belong to it.
std::optional<std::uint64_t> parse_digits(std::string_view text, int base) {
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  // Reached for a bare "0x" or "0o", which then stays text.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first foreign character, so 12ab would pass as 12 without the end
  // check. A number beyond 64 bits sets `error` and stays text too.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Takes off the sign, picks the base from the prefix and prints the magnitude in decimal: 1_000
// gives 1000, 0x1F gives 31, -0o17 gives -15 and +5 gives 5. Whatever does not parse is returned
// with its sign and separators untouched.
std::string gen3_scalar_text(const std::string& scalar) {
  std::string_view text = scalar;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_') return scalar;
  std::optional<std::uint64_t> value;
  if (text.starts_with("0x")) {
    value = parse_digits(text.substr(2), 16);
  } else if (text.starts_with("0o")) {
    // This and the 0x test must precede the leading-zero test, which would otherwise take both
    // prefixes.
    value = parse_digits(text.substr(2), 8);
  } else if (text.size() > 1 && text.front() == '0') {
    // 010 gives 8; 089 has digits outside octal and stays 089. A lone 0 is kept out by the size
    // test and parsed as decimal.
    value = parse_digits(text.substr(1), 8);
  } else {
    value = parse_digits(text, 10);
  }
  if (!value) return scalar;
  // -0 loses its sign and becomes 0.
  if (negative && *value != 0) return fmt::format("-{}", *value);
  return fmt::format("{}", *value);
}

Gen3Preferences::Gen3Preferences() : Gen3Preferences(PreferencesManager::get_shared_instance()) {}

// Keeps a reference, so the manager must outlive this object.
Gen3Preferences::Gen3Preferences(PreferencesManager& preferences) : preferences_(preferences) {}

std::map<std::string, std::string> Gen3Preferences::as_dictionary() {
  {
    std::lock_guard lock(mutex_);
    if (dictionary_) return *dictionary_;
  }
  const std::string sys_path = Gen3FileManager::get_file_sys_path(Gen3FileType::PREFERENCES_FILE);
  ParsedUserFile parsed = parse_user_file(sys_path, read_user_file(sys_path));
  std::lock_guard lock(mutex_);
  // Two threads may both have parsed the file. The first to get here stores its result and the
  // other's is dropped, so values and refusals come from the same parse.
  if (!dictionary_) {
    dictionary_ = std::move(parsed.values);
    refused_ = std::move(parsed.refused);
  }
  return *dictionary_;
}

bool Gen3Preferences::is_folder_in_root_path_default(const std::string& folder_path) {
  // Purely lexical: links are not resolved. A bare name such as "Quarn" has an empty parent and is
  // refused below.
  const std::string parent = std::filesystem::path(folder_path).lexically_normal().parent_path().string();
  if (parent.empty() || folder_path.empty()) {
    throw ValueError(fmt::format("{} is not a valid gen3 folder path", folder_path));
  }
  const std::string default_parent =
      Gen3FileManager::get_directory_sys_path(Gen3DirectoryType::SYNC_ROOT_FOLDER_DEFAULT_PARENT);
  return std::filesystem::path(parent).lexically_normal() == std::filesystem::path(default_parent).lexically_normal();
}

void Gen3Preferences::migrate_preference(Gen3PreferenceKey gen3_key, PreferenceKey preference_key) {
  const std::string key(enum_value(gen3_key));
  std::map<std::string, std::string> dictionary;
  try {
    // Must run before the look-up in refused_, which is filled by this parse. A format error
    // passes through to the caller.
    dictionary = as_dictionary();
  } catch (const Gen3PathNotFoundError& error) {
    QLOG_DEBUG("No gen3 preference {} to migrate: {}", key, error.what());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (const auto refused = refused_.find(key); refused != refused_.end()) {
      throw Gen3PreferencesFormatError(fmt::format("The gen3 preference {} is refused: {}", key, refused->second));
    }
  }
  const auto found = dictionary.find(key);
  if (found == dictionary.end()) throw KeyError(key);
  // Stored as text even when the value was a number in the file.
  preferences_.set(preference_key, PreferenceValue(found->second));
}

Gen3MigrationState Gen3Preferences::get_migration_state() {
  {
    std::lock_guard lock(mutex_);
    if (state_) return *state_;
  }
  const PreferenceValue stored = preferences_.get(PreferenceKey::GEN3_MIGRATION_STATE);
  Gen3MigrationState state = Gen3MigrationState::BASE_STATE;
  if (const auto number = stored.int64()) {
    // A stored number that matches no member leaves BASE_STATE in place.
    if (const auto member = enum_from_value<Gen3MigrationState>(*number)) state = *member;
  }
  std::lock_guard lock(mutex_);
  // If another thread persisted a state since the read above, that newer one is kept and returned.
  if (!state_) state_ = state;
  return *state_;
}

void Gen3Preferences::persist_migration_state(Gen3MigrationState state) {
  // Written before the cache is updated: if this throws, state_ still holds the earlier state.
  preferences_.set(PreferenceKey::GEN3_MIGRATION_STATE, PreferenceValue(static_cast<std::int64_t>(state)));
  std::lock_guard lock(mutex_);
  state_ = state;
}

void Gen3Preferences::cleanup_preferences() {
  // GEN3_MIGRATION_STATE is not in this list, so the recorded state outlives the clean-up.
  for (const PreferenceKey key : {PreferenceKey::GEN3_FOLDER_PATH, PreferenceKey::GEN3_LOGIN_NAME, PreferenceKey::GEN3_USER_ID}) {
    preferences_.set(key, PreferenceValue());
  }
}

}  // namespace quarn
