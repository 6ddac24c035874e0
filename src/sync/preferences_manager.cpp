/*
 * Turns typed settings into text rows of one table and back, with an in-memory cache in front. A
 * registry built once gives each key its type and default. A read tries the cache, then under
 * `mutex_` opens the database if needed, converts the row's text by the key's type and caches the
 * result, or caches the default when there is no row. A write converts first, changes the row in a
 * transaction, then updates the cache, and announces only after `mutex_` is released. The
 * persistent-state functions at the end bypass all this and work straight on their own table.
 */
#include "sync/preferences_manager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "db_model/db.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

using K = PreferenceKey;
using T = PreferenceType;

// Carries its key along, so the list below can stand in any order; the table built from it is
// indexed by enum position alone.
struct KeyEntry {
  PreferenceKey key;
  PreferenceType type;
  PreferenceValue default_value;
};

// The function-local static is built on the first call, once even when several threads arrive
// together. Index i belongs to the i-th member of `enum_values`, the same numbering that `slot`
// gives and `cache_` uses.
const std::array<PreferencesManager::KeyInfo, enum_size<PreferenceKey>()>& key_table() {
  static const auto table = [] {
    const std::vector<KeyEntry> entries = {
        {K::ENTERPRISE_ID, T::TEXT, {}},
        {K::ENTERPRISE_NAME, T::TEXT, {}},
        {K::FIRST_RUN, T::BOOL, true},
        {K::MAX_DOWNLOAD_RATE, T::FLOAT, {}},
        {K::MAX_UPLOAD_RATE, T::FLOAT, {}},
        {K::SYNC_DIRECTORY_INODE, T::INTEGER, {}},
        {K::SYNC_DIRECTORY_DEVICE, T::INTEGER, {}},
        {K::SYNC_DIRECTORY_CREATION_TIME, T::INTEGER, {}},
        {K::SYNC_DIRECTORY_PATH, T::TEXT, {}},
        {K::SYNC_DIRECTORY_CANDIDATE_PATH, T::TEXT, {}},
        {K::SHOW_NOTIFICATIONS, T::BOOL, true},
        {K::USER_IS_CURRENTLY_LOGGED_IN, T::BOOL, false},
        {K::LOGGED_IN_USER_HAS_CHANGED, T::BOOL, false},
        {K::PREVIOUS_USER_LOGIN_NAME, T::TEXT, {}},
        {K::USER_ID, T::TEXT, {}},
        {K::LOGIN_NAME, T::TEXT, {}},
        {K::DISPLAY_USER_NAME, T::TEXT, {}},
        {K::QUARN_HOMEPAGE, T::TEXT, {}},
        {K::GEN3_MIGRATION_STATE, T::INTEGER, enum_value(Gen3MigrationState::BASE_STATE)},
        {K::GEN3_MIGRATION_STARTED_AFTER_GEN4_WAS_ALREADY_RUN, T::BOOL, false},
        {K::GEN3_USER_ID, T::TEXT, {}},
        {K::GEN3_LOGIN_NAME, T::TEXT, {}},
        {K::GEN3_FOLDER_PATH, T::TEXT, {}},
        {K::AUTO_ANSWERED_DELETE_OR_UNSYNC_FOLDER, T::BOOL, {}},
        {K::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION, T::BOOL, false},
        {K::LAST_ATTEMPTED_UPDATE_VERSION, T::TEXT, {}},
        {K::LAST_ATTEMPTED_UPDATE_COUNT, T::INTEGER, 0},
        {K::LAST_SYNCED_TIME, T::TEXT, {}},
        {K::SYNC_EOL_NOTIFICATION_LAST_SEEN_DATE, T::TEXT, {}},
    };
    // Optional slots tell a key that has no entry from one whose default is simply no value.
    std::array<std::optional<PreferencesManager::KeyInfo>, enum_size<PreferenceKey>()> by_key;
    const auto& members = enum_values<PreferenceKey>();
    for (const auto& entry : entries) {
      auto at = std::find(members.begin(), members.end(), entry.key) - members.begin();
      quarn_assert(!by_key[at].has_value(), "Preference {} declared twice", enum_name(entry.key));
      // An empty default passes for any type and means that the key has no value until one is
      // stored.
      quarn_assert(!entry.default_value.has_value() || entry.default_value.type() == entry.type,
                   "Default of preference {} is not of its type", enum_name(entry.key));
      by_key[at] = PreferencesManager::KeyInfo{entry.type, entry.default_value};
    }
    std::array<PreferencesManager::KeyInfo, enum_size<PreferenceKey>()> result{};
    for (std::size_t i = 0; i < result.size(); ++i) {
      // A key added to the enum without a line in the list above fails here, when the first
      // manager is constructed, not at its first use.
      quarn_assert(by_key[i].has_value(), "Preference {} has no type", enum_name(members[i]));
      result[i] = *by_key[i];
    }
    return result;
  }();
  return table;
}

// A decimal integer with an optional sign and surrounding white space, signed or unsigned 64-bit.
std::optional<PreferenceValue> parse_integer(std::string_view text) {
  text = strip(text);
  // `from_chars` accepts a minus sign but no plus, so "+7" has to become "7" first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  // Only negative text takes the signed path. The rest is parsed unsigned, so that numbers from
  // 9223372036854775808 to 18446744073709551615 are accepted too; "42" also goes that way and is
  // then held signed, because the value normalises integers that fit.
  if (text.front() == '-') {
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The error code catches a number out of range, the pointer check catches trailing characters:
    // "12a" stops at the "a" and is refused.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return PreferenceValue(value);
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return PreferenceValue(value);
}

// Same trimming and whole-text rule as `parse_integer`. `from_chars` ignores the locale, so the
// decimal separator is a point on every system.
std::optional<double> parse_real(std::string_view text) {
  text = strip(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::mutex& announcer_mutex() {
  static std::mutex mutex;
  return mutex;
}
PreferencesManager::ChangeAnnouncer& announcer_slot() {
  static PreferencesManager::ChangeAnnouncer announcer;
  return announcer;
}

// Hands a committed change to the notification center (or to the announcer a test installed).
void announce(PreferenceKey key, const PreferenceValue& value) {
  // The announcer is copied under the lock and called after it is released, so it may itself set
  // preferences or install another announcer without deadlock.
  PreferencesManager::ChangeAnnouncer announcer;
  {
    std::lock_guard lock(announcer_mutex());
    announcer = announcer_slot();
  }
  if (announcer) {
    announcer(key, value);
  } else {
    NotificationCenter::get_shared_instance().notify(PreferenceChangedNotification(key, value));
  }
}

std::string sync_db_location() { return FileManager::get_file_sys_path(FileType::DATABASE_FILE); }

}  // namespace

std::string_view to_string(PreferenceType type) {
  switch (type) {
    case PreferenceType::TEXT:
      return "text";
    case PreferenceType::BOOL:
      return "bool";
    case PreferenceType::INTEGER:
      return "integer";
    case PreferenceType::FLOAT:
      return "float";
  }
  // Reached only by a number cast to the enum that matches none of its members.
  return "unknown";
}

// ---- PreferenceValue --------------------------------------------------------------------------------

std::optional<PreferenceType> PreferenceValue::type() const {
  if (holds<bool>()) return PreferenceType::BOOL;
  if (is_integer()) return PreferenceType::INTEGER;
  if (holds<double>()) return PreferenceType::FLOAT;
  if (holds<std::string>()) return PreferenceType::TEXT;
  return std::nullopt;
}

namespace {
// Turns the null pointer that `get_if` gives for another type into an empty optional, and copies
// the value otherwise.
template <typename T>
std::optional<T> held(const T* value) {
  return value ? std::optional<T>(*value) : std::nullopt;
}
}  // namespace

std::optional<std::string> PreferenceValue::text() const { return held(get_if<std::string>()); }
std::optional<bool> PreferenceValue::boolean() const { return held(get_if<bool>()); }
// Unsigned values are held as such only above the signed range.
std::optional<std::int64_t> PreferenceValue::int64() const { return held(get_if<std::int64_t>()); }
std::optional<std::uint64_t> PreferenceValue::uint64() const { return non_negative_integer(); }
std::optional<double> PreferenceValue::real() const { return held(get_if<double>()); }

std::string PreferenceValue::to_string() const {
  return std::visit(
      [](const auto& value) -> std::string {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<V, bool>) {
          return value ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return value;
        } else {
          // `to_text` stores this very text for INTEGER and FLOAT, so a change of format here also
          // changes the rows and must stay readable by `from_text`.
          return fmt::format("{}", value);
        }
      },
      storage_);
}

// Agrees with equality because integers are normalised: 5 given signed or unsigned is held the
// same way and so hashes the same.
std::size_t hash_value(const PreferenceValue& value) { return std::hash<PreferenceValue::Storage>()(value.storage()); }

std::string PreferenceChangedNotification::to_string() const {
  return fmt::format("{}(key {}, value {})", Notification::to_string(), enum_name(key_), value_);
}

// ---- Preference -----------------------------------------------------------------------------------

const DBModelClass& Preference::model_class() {
  static const DBModelClass model_class("_Preference", PreferenceCurrentVersion::table_model(), DBModel::family());
  return model_class;
}

std::string Preference::to_string() const { return fmt::format("{}={}", text_of("name"), text_of("value")); }

// ---- PreferencesManager ----------------------------------------------------------------------------

PreferencesManager::PreferencesManager() : PreferencesManager(sync_db_location()) {}

// The registry is checked before the database is touched. `ensure_open` needs `mutex_`, but the
// lock must be gone before `log_preferences`, whose `get` calls take the same non-recursive mutex.
// The existence test only feeds a log line, and its error code keeps it from throwing.
PreferencesManager::PreferencesManager(std::string db_path) : db_path_(std::move(db_path)) {
  std::error_code ignored;
  if (!std::filesystem::exists(db_path_, ignored)) QLOG_DEBUG("Database not found: {}", db_path_);
  key_table();  // builds and checks the registry
  {
    std::lock_guard lock(mutex_);
    ensure_open();
  }
  log_preferences();
}

const PreferencesManager::KeyInfo& PreferencesManager::key_info(PreferenceKey key) { return key_table()[slot(key)]; }

// The position in `enum_values`, not the enum's numeric value, is the index into both the registry
// and the cache.
std::size_t PreferencesManager::slot(PreferenceKey key) {
  const auto& members = enum_values<PreferenceKey>();
  auto found = std::find(members.begin(), members.end(), key);
  quarn_assert(found != members.end(), "Unknown preference {}", static_cast<int>(key));
  return static_cast<std::size_t>(found - members.begin());
}

// The row name follows the member's name, so renaming a member leaves its stored row behind under
// the old name.
std::string PreferencesManager::row_name(PreferenceKey key) {
  return ascii_lower(enum_name(key));
}

std::string PreferencesManager::to_text(PreferenceType type, const PreferenceValue& value) {
  // The match is exact, with no widening: an integer given for a FLOAT key such as
  // MAX_DOWNLOAD_RATE is refused. No value is refused as well, which is why `set` skips the
  // conversion for a removal.
  if (value.type() != type) {
    throw ValueError(fmt::format("Invalid {} value: {}", type, value));
  }
  switch (type) {
    case PreferenceType::BOOL:
      // Digits, because `from_text` reads a BOOL as an integer and would reject "true".
      return *value.boolean() ? "1" : "0";
    case PreferenceType::INTEGER:
    case PreferenceType::FLOAT:
      return value.to_string();  // decimal digits; the shortest text that reads back the same number
    case PreferenceType::TEXT:
      return *value.text();
  }
  throw ValueError(fmt::format("Invalid {} value: {}", type, value));
}

PreferenceValue PreferencesManager::from_text(PreferenceType type, std::string_view text) {
  switch (type) {
    case PreferenceType::TEXT:
      return PreferenceValue(text);
    case PreferenceType::BOOL:
      // Any number but zero is true: "0" gives false, "2" gives true. Above the signed range
      // `int64()` is empty, and an empty optional differs from 0, so that gives true too.
      if (auto number = parse_integer(text)) return PreferenceValue(number->int64() != std::int64_t{0});
      break;
    case PreferenceType::INTEGER:
      if (auto number = parse_integer(text)) return *number;
      break;
    case PreferenceType::FLOAT:
      if (auto number = parse_real(text)) return PreferenceValue(*number);
      break;
  }
  // Text that fails to parse breaks out of its case and ends here; TEXT accepts everything and
  // never does.
  throw ValueError(fmt::format("Invalid {} text: '{}'", type, text));
}

void PreferencesManager::ensure_open() {
  const std::shared_ptr<DB> open = DBModel::family().db_if_open();
  // The check for an open database comes first because a closed one and an expired weak pointer
  // are both null and would compare equal. A database closed and reopened by another component is
  // a different object, so the table is ensured again.
  if (open && open == table_ready_in_.lock()) return;
  DBModel::init(db_path_, {&Preference::model_class()});
  table_ready_in_ = DBModel::family().db_if_open();
}

// The outer optional says whether the key is cached, the inner value may still be "no value". A
// key with neither row nor default is thus cached after its first read and does not query the
// database again.
std::optional<PreferenceValue> PreferencesManager::cached(PreferenceKey key) const {
  std::shared_lock lock(cache_mutex_);
  return cache_[slot(key)];
}

// Called by `get` and `set` with `mutex_` held, so a value read from a row cannot overwrite the
// result of a newer write.
void PreferencesManager::cache(PreferenceKey key, std::optional<PreferenceValue> value) {
  std::unique_lock lock(cache_mutex_);
  cache_[slot(key)] = std::move(value);
}

std::optional<PreferenceValue> PreferencesManager::peek(PreferenceKey key) const {
  std::shared_lock lock(cache_mutex_, std::try_to_lock);
  // A writer holding the lock also gives none, so none does not prove that the key is uncached.
  if (!lock.owns_lock()) return std::nullopt;
  return cache_[slot(key)];
}

PreferenceValue PreferencesManager::get(PreferenceKey key) {
  if (auto value = cached(key)) return *value;
  const KeyInfo& info = key_info(key);
  std::lock_guard lock(mutex_);
  if (auto value = cached(key)) return *value;  // read by another thread meanwhile
  ensure_open();
  // Stays the result when no row exists, and is then cached like a stored value.
  PreferenceValue value = info.default_value;
  if (auto row = Preference::find_unique({{"name", row_name(key)}})) {
    auto stored = row->value();
    quarn_assert(stored && stored->is_text(), "Preference {} is not stored as text: {}", enum_name(key),
                 stored ? stored->repr() : std::string("None"));
    // If the conversion throws, nothing is cached and the next `get` reads the row again.
    value = from_text(info.type, stored->as_text());
  }
  cache(key, value);
  return value;
}

void PreferencesManager::set(PreferenceKey key, const PreferenceValue& value) {
  const KeyInfo& info = key_info(key);
  const std::string name = row_name(key);
  bool changed = false;
  PreferenceValue announced = value;
  {
    std::lock_guard lock(mutex_);
    std::optional<PreferenceValue> current = cached(key);
    // Ends without a write or an announcement. The cached value may be a default, so setting
    // FIRST_RUN to true while its default is cached adds no row.
    if (current && *current == value) return;
    // A removal of a key that is not cached still reads the row: it may be stored.
    std::optional<std::string> text;
    if (value.has_value()) text = to_text(info.type, value);  // refusal: nothing written or cached
    ensure_open();
    changed = DBModel::transaction([&] {
      // Looked up inside the transaction, so the choice between update and insert rests on the
      // same state that the write changes.
      auto row = Preference::find_unique({{"name", name}});
      if (text) {
        if (row) {
          QLOG_INFO("Changing an existing preference in DB. Key: {}, Value: {}", enum_name(key), value);
          row->update_fields({{"value", *text}});
        } else {
          QLOG_INFO("Adding a new preference in DB. Key: {}, Value: {}", enum_name(key), value);
          Preference::create({{"name", name}, {"value", *text}});
        }
        return true;
      }
      // Nothing was stored, so a removal counts as no change and is not announced.
      if (!row) return false;
      QLOG_INFO("Removing a preference in DB. Key: {}", enum_name(key));
      row->delete_row();
      return true;
    });
    // Only a committed write reaches the cache; after a failed one the old value stays.
    if (text) {
      cache(key, value);
    } else {
      // Emptied rather than filled with the default; the next `get` finds no row and caches the
      // default itself.
      cache(key, std::nullopt);
      announced = info.default_value;
    }
  }
  // Outside the lock, since a listener that calls `get` or `set` on this thread would otherwise
  // block on `mutex_`.
  if (changed) announce(key, announced);
}

void PreferencesManager::log_preferences() {
  QLOG_DEBUG("Initial state of the Preferences table:");
  // Sorts a copy, because the order of `enum_values` itself is the index order of the registry and
  // the cache.
  std::vector<PreferenceKey> keys(enum_values<PreferenceKey>().begin(), enum_values<PreferenceKey>().end());
  std::sort(keys.begin(), keys.end(), [](PreferenceKey a, PreferenceKey b) { return enum_name(a) < enum_name(b); });
  for (PreferenceKey key : keys) {
    try {
      PreferenceValue value = get(key);  // read even when debug lines are off: it fills the cache
      QLOG_DEBUG("preference key: {}={}", enum_name(key), value);
    } catch (const std::exception& error) {
      // One unreadable row must not make every other preference unreachable; its get raises again.
      QLOG_ERROR("preference key: {} cannot be read: {}", enum_name(key), error.what());
    }
  }
}

// The cache keeps its entries, so a cached key is still answered without reopening; only a miss or
// a write opens the database again. `table_ready_in_` needs no reset, as `ensure_open` compares it
// with the database open at that time.
void PreferencesManager::close() {
  std::lock_guard lock(mutex_);
  DBModel::close();
}

void PreferencesManager::clear_cache() {
  // Held as well as the cache lock, so that a `get` between reading its row and caching it
  // finishes before the cache is emptied.
  std::lock_guard lock(mutex_);
  std::unique_lock cache_lock(cache_mutex_);
  cache_.fill(std::nullopt);
}

// A change being announced on another thread may already have copied the old announcer and can
// still call it after this returns.
void PreferencesManager::set_change_announcer(ChangeAnnouncer announcer) {
  std::lock_guard lock(announcer_mutex());
  announcer_slot() = std::move(announcer);
}

std::optional<std::string> PreferencesSyncRootSource::sync_root_sys_path() const {
  return get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
}

PreferenceValue get_preference(PreferenceKey key) { return PreferencesManager::get_shared_instance().get(key); }

void set_preference(PreferenceKey key, const PreferenceValue& value) {
  PreferencesManager::get_shared_instance().set(key, value);
}

std::optional<PreferenceValue> peek_preference(PreferenceKey key) {
  // Tested first because `get_shared_instance` would create the manager, whose constructor takes
  // locks and opens the database.
  if (!PreferencesManager::is_inited()) return std::nullopt;
  return PreferencesManager::get_shared_instance().peek(key);
}

// ---- PersistentState -------------------------------------------------------------------------------

std::optional<std::string> read_persistent_state(std::string_view key) {
  auto row = PersistentState::find(std::string(key));
  if (!row) return std::nullopt;
  return row->value();
}

void write_persistent_state(std::string_view key, std::string_view value) {
  // One transaction spans the lookup and the write, so two writers of a new key cannot both find
  // it missing and insert it twice.
  PersistentState::transaction([&] {
    if (auto row = PersistentState::find(std::string(key))) {
      row->update_fields({{"value", std::string(value)}});
    } else {
      PersistentState::create({{"key", std::string(key)}, {"value", std::string(value)}});
    }
  });
}

}  // namespace quarn
