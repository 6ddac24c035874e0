// What the previous generation's user file says (its sync folder, the user's id and login name),
// copied into this client's preferences, and where the migration keeps its state.
//
// The user file "Gen3LastUser.YAML" is read once per object with yaml-cpp, which builds plain
// nodes only (it never constructs objects from tags); on top of that a value of interest must be a
// plain scalar without a tag outside the standard scalar tags, the document's root a map, and the
// file at most 1 MiB, so an unexpected document is refused with a clear error instead of being read.
// Values are converted as the previous generation wrote them: an integer (decimal, 0x hexadecimal,
// 0o or leading-0 octal, "_" separators) becomes its decimal text, anything else its text.
//
// Owned by the migration (one per process, or one per test). Any thread: the parsed file and the
// cached state are guarded by `mutex_`, which is never held while the preferences are written.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "desktop_utils/errors.h"
#include "sync/preferences_manager.h"

namespace quarn {

// The keys of interest of the user file.
QUARN_TEXT_ENUM34(Gen3PreferenceKey, (GEN3_FOLDER_PATH, "SyncRootPath"), (GEN3_USER_ID, "UserID"),
                  (GEN3_LOGIN_NAME, "UserEmail"));

// The user file is not the document it should be (not a map, a value that is no plain scalar, a
// foreign tag, too large, not YAML).
class Gen3PreferencesFormatError : public ValueError {
 public:
  using ValueError::ValueError;
};

class Gen3Preferences {
 public:
  static constexpr std::size_t kMaxFileSize = 1 << 20;

  // Over the shared preferences.
  Gen3Preferences();
  explicit Gen3Preferences(PreferencesManager& preferences);
  Gen3Preferences(const Gen3Preferences&) = delete;
  Gen3Preferences& operator=(const Gen3Preferences&) = delete;

  // The user file's top-level scalar values by key, converted as above (a null value is left out).
  // Parsed on the first call. A missing file or folder raises `Gen3PathNotFoundError` (also when
  // it cannot be opened), a bad document `Gen3PreferencesFormatError`, an undeterminable folder
  // `os::OSError`. A failed parse is tried again at the next call.
  std::map<std::string, std::string> as_dictionary();

  // Whether the folder's parent is the previous generation's default parent folder. A path without
  // a parent raises ValueError "{} is not a valid gen3 folder path".
  static bool is_folder_in_root_path_default(const std::string& folder_path);

  // Copies the value of `gen3_key` to `preference_key`. A missing or unreadable user file is logged
  // at debug and stores nothing; any other error (a missing key, a bad document) is raised.
  void migrate_preference(Gen3PreferenceKey gen3_key, PreferenceKey preference_key);

  // The cached state, else GEN3_MIGRATION_STATE (BASE_STATE when absent or not a state).
  Gen3MigrationState get_migration_state();
  // Stores the state (and caches it).
  void persist_migration_state(Gen3MigrationState state);
  // GEN3_FOLDER_PATH, GEN3_LOGIN_NAME and GEN3_USER_ID removed.
  void cleanup_preferences();

  PreferencesManager& preferences() { return preferences_; }

 private:
  PreferencesManager& preferences_;
  std::mutex mutex_;  // guards dictionary_ and state_
  std::optional<std::map<std::string, std::string>> dictionary_;
  std::map<std::string, std::string> refused_;  // keys whose values are no plain scalars, with why
  std::optional<Gen3MigrationState> state_;
};

// The text of a plain YAML scalar as the previous generation meant it: an integer as its decimal
// text, anything else unchanged. For tests and the parser.
std::string gen3_scalar_text(const std::string& scalar);

}  // namespace quarn
