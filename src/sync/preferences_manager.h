// The user's and the installation's typed, named settings, kept in the table preferences of
// "sync.db": who is signed in, where the sync folder is, the state of the previous-generation
// migration, update attempts and a few user-interface flags.
//
// `PreferencesManager` (process-wide, `get_shared_instance()`, created on first use) converts every
// value to and from text by its key's type, caches every value it has read or written, and announces
// every stored change with `PreferenceChangedNotification` once the write has committed.
//
// Threads: any thread may get or set. Sets and cache misses are serialised by `mutex_`, which is held
// around the "sync.db" transaction of a set. Lock order: `mutex_`, then `cache_mutex_` or the
// "sync.db" lock; `cache_mutex_` is held only to copy one cached value in or out and never while
// anything else is taken, so cache hits never wait for a write to the database. Notifications are
// posted on the setting thread after both locks are released.
//
// Code that may run while the thread holds the "sync.db" lock (telemetry, database retry metrics)
// must read preferences with `peek_preference`: a cache miss there would take `mutex_` after the
// database lock, the reverse of the order above.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "db_model/db_value.h"
#include "desktop_utils/enum.h"
#include "desktop_utils/singleton.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/preference.h"
#include "util/notification.h"
#include "util/sync_root.h"

namespace quarn {

// Each member's value is its own name; the stored row name is the name in lower case.
QUARN_AUTO_NAME_ENUM34(PreferenceKey, ENTERPRISE_ID, ENTERPRISE_NAME, FIRST_RUN, MAX_DOWNLOAD_RATE, MAX_UPLOAD_RATE,
                       SYNC_DIRECTORY_INODE, SYNC_DIRECTORY_DEVICE, SYNC_DIRECTORY_CREATION_TIME,
                       SYNC_DIRECTORY_PATH, SYNC_DIRECTORY_CANDIDATE_PATH, SHOW_NOTIFICATIONS, USER_IS_CURRENTLY_LOGGED_IN,
                       LOGGED_IN_USER_HAS_CHANGED, PREVIOUS_USER_LOGIN_NAME, USER_ID, LOGIN_NAME, DISPLAY_USER_NAME,
                       QUARN_HOMEPAGE, GEN3_MIGRATION_STATE, GEN3_MIGRATION_STARTED_AFTER_GEN4_WAS_ALREADY_RUN,
                       GEN3_USER_ID, GEN3_LOGIN_NAME, GEN3_FOLDER_PATH, AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER,
                       SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION, LAST_ATTEMPTED_UPDATE_VERSION,
                       LAST_ATTEMPTED_UPDATE_COUNT, LAST_SYNCED_TIME, SYNC_EOL_NOTIFICATION_LAST_SEEN_DATE);

// The states of the migration from the previous generation, stored as their number in
// GEN3_MIGRATION_STATE.
QUARN_INT_ENUM34(Gen3MigrationState, (BASE_STATE, 1), (MIGRATING_PREFERENCES, 2), (UNINSTALLING, 3),
                 (WAIT_FOR_USER_TO_LOG_IN, 4), (PERSIST_INFO_TO_CHECK_IF_MIGRATING_FILES_IS_NEEDED, 5),
                 (RENAME_GEN3_ROOT_FOLDER, 6), (MIGRATING_FILES, 7), (REMOTE_LOG_SHA1_METRICS, 8),
                 (CLEANING_GEN3_FOLDER, 9), (TELL_USER_MIGRATION_IS_COMPLETE, 10), (DOWNLOADING_FILES, 11),
                 (CLEANING_GEN3_PREFERENCES, 12), (MIGRATION_IS_COMPLETE, 13));

// The type of a key's values. INTEGER holds any 64-bit integer, signed or unsigned (file ids of the
// sync folder exceed the signed range).
enum class PreferenceType { TEXT, BOOL, INTEGER, FLOAT };
std::string_view to_string(PreferenceType type);

// One preference value, or no value: a truth value, a normalised integer (the storage of
// db_model/db_value.h: held signed when it fits, else unsigned, so that equal numbers compare equal
// whatever type they were given as), a floating-point number or a text.
class PreferenceValue : public NormalisedValueStorage<PreferenceValue, bool, double, std::string> {
 public:
  using NormalisedValueStorage::NormalisedValueStorage;
  PreferenceValue() = default;

  bool has_value() const { return !is_null(); }
  // The type this value converts as; none for no value.
  std::optional<PreferenceType> type() const;

  // Typed reads: no value when the value is absent or of another type.
  std::optional<std::string> text() const;
  std::optional<bool> boolean() const;
  std::optional<std::int64_t> int64() const;    // also an unsigned value that fits
  std::optional<std::uint64_t> uint64() const;  // also a signed value that is not negative
  std::optional<double> real() const;

  // "None", "true"/"false", the number, or the text unchanged.
  std::string to_string() const;

  friend bool operator==(const PreferenceValue&, const PreferenceValue&) = default;
};

std::size_t hash_value(const PreferenceValue& value);

// A stored preference changed: `value` is the new value, or the key's default after a removal.
// Posted on the setting thread after the write has committed.
class PreferenceChangedNotification final : public NotificationType<PreferenceChangedNotification> {
 public:
  static constexpr std::string_view class_name = "PreferenceChangedNotification";

  PreferenceChangedNotification(PreferenceKey key, PreferenceValue value) : key_(key), value_(std::move(value)) {}

  PreferenceKey key() const { return key_; }
  const PreferenceValue& value() const { return value_; }
  auto fields() const { return std::tie(key_, value_); }
  // "PreferenceChangedNotification(key FIRST_RUN, value false)".
  std::string to_string() const override;

 private:
  PreferenceKey key_;
  PreferenceValue value_;
};

// The Windows icon-overlay component was upgraded and the user must restart the computer.
class WindowsIconizerUpgradedNotification final : public NotificationType<WindowsIconizerUpgradedNotification> {
 public:
  static constexpr std::string_view class_name = "WindowsIconizerUpgradedNotification";
};

// The row class of the table preferences (a name and a text value). Opening or closing it opens or
// closes "sync.db" for every table of the family.
class Preference : public DBTable<Preference> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  std::optional<std::string> name() const { return text_at(kName); }
  std::optional<DBValue> value() const { return attribute("value"); }
  // "{name}={value}".
  std::string to_string() const override;

 private:
  static constexpr auto& kColumns = preference_schema::kVersion0Columns;
  static constexpr std::size_t kName = column_index(kColumns, "name");
};

class PreferencesManager final : public Singleton<PreferencesManager> {
 public:
  static constexpr bool explicit_init_required = false;

  struct KeyInfo {
    PreferenceType type;
    PreferenceValue default_value;
  };

  // Called after each committed change, on the setting thread, with no lock held.
  using ChangeAnnouncer = std::function<void(PreferenceKey key, const PreferenceValue& value)>;

  // The shared instance: "sync.db" where the file manager keeps it (its folder is created).
  PreferencesManager();
  // A manager of the given "sync.db" file (opened, with the preferences table created when missing).
  explicit PreferencesManager(std::string db_path);
  PreferencesManager(const PreferencesManager&) = delete;
  PreferencesManager& operator=(const PreferencesManager&) = delete;

  static const KeyInfo& key_info(PreferenceKey key);
  // "first_run" for FIRST_RUN.
  static std::string row_name(PreferenceKey key);

  // The key's value: from the cache, else read from "sync.db" (reopened if closed), else the key's
  // default. Stored text that does not convert raises ValueError.
  PreferenceValue get(PreferenceKey key);
  // The cached value, without waiting for any lock or reading the database; none when the key is
  // not cached (yet).
  std::optional<PreferenceValue> peek(PreferenceKey key) const;
  // Stores the value (no value removes the row) in one transaction and announces a real change.
  // A value of the wrong type raises ValueError "Invalid {} value: {}" and changes nothing.
  void set(PreferenceKey key, const PreferenceValue& value);

  // Logs every key and value at debug, in alphabetical order of the key names.
  void log_preferences();
  // Closes "sync.db" for every table of the family; the next get or set reopens it.
  void close();
  // Empties the cache.
  void clear_cache();

  const std::string& db_path() const { return db_path_; }

  // Replaces what announces changes; nullptr restores posting PreferenceChangedNotification on the
  // notification center.
  static void set_change_announcer(ChangeAnnouncer announcer);

  // Text conversions by type. `from_text` raises ValueError for text that does not convert.
  static std::string to_text(PreferenceType type, const PreferenceValue& value);
  static PreferenceValue from_text(PreferenceType type, std::string_view text);

 private:
  static constexpr std::size_t kKeyCount = enum_size<PreferenceKey>();
  static std::size_t slot(PreferenceKey key);

  // Opens "sync.db" when it is closed, and makes sure of the preference table once per open database:
  // another component may have opened the family first with its own tables only. mutex_ held.
  void ensure_open();
  std::optional<PreferenceValue> cached(PreferenceKey key) const;
  void cache(PreferenceKey key, std::optional<PreferenceValue> value);

  const std::string db_path_;
  std::mutex mutex_;                          // sets and cache misses; before cache_mutex_ and "sync.db"
  mutable std::shared_mutex cache_mutex_;     // guards cache_; held for a copy only
  std::array<std::optional<PreferenceValue>, kKeyCount> cache_;  // by key; none: not cached
  std::weak_ptr<DB> table_ready_in_;  // the open "sync.db" that has the preference table; guarded by mutex_
};

// The sync root as the shared instance holds it: the preference SYNC_DIRECTORY_PATH. The
// application installs one (`set_sync_root_source`) at start.
class PreferencesSyncRootSource final : public SyncRootSource {
 public:
  std::optional<std::string> sync_root_sys_path() const override;
};

// The same get and set on the shared instance.
PreferenceValue get_preference(PreferenceKey key);
void set_preference(PreferenceKey key, const PreferenceValue& value);
// The cached value of the shared instance, if the instance exists and holds the key; never waits,
// never reads the database, never creates the instance.
std::optional<PreferenceValue> peek_preference(PreferenceKey key);

// Named text values kept across restarts in the table persistent_state of "sync.db". The family
// must be open with that table (`DBModel::init(path, {&PersistentState::model_class()})`); readers
// convert the text themselves. Any thread; statements run under the "sync.db" lock.
//
// The value stored under `key`, or none.
std::optional<std::string> read_persistent_state(std::string_view key);
// Stores `value` under `key` in one transaction: the row found by its key is updated, else a row is
// inserted.
void write_persistent_state(std::string_view key, std::string_view value);

}  // namespace quarn

template <>
struct std::hash<quarn::PreferenceValue> {
  std::size_t operator()(const quarn::PreferenceValue& value) const noexcept { return quarn::hash_value(value); }
};

template <>
struct fmt::formatter<quarn::PreferenceValue> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::PreferenceValue& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quarn::PreferenceType> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(quarn::PreferenceType type, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn::to_string(type), ctx);
  }
};
