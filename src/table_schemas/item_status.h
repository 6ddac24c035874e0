// The tables of "item_status.db", the icon-status database shared with the shell's overlay components
// outside the program. `ItemStatusDBModel` is the family base of item_status (its row class
// `ItemStatus` and the layouts the migrations use); the row class `ItemStatusConfiguration` has a
// connection of its own on the same file and is opened separately.
//
//   item_status                `ItemStatusVersion0`, `ItemStatusVersion1` (adds lock_owner)
//   item_status_configuration  `ItemStatusConfigurationVersion0`: settings for the overlay readers
//
// The file stays in the normal locking mode so that outside readers can open it. Constant data and
// value row objects; statements run under the lock of the family's connection.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

// The family base of item_status.
class ItemStatusDBModel : public DBFamilyOperations<ItemStatusDBModel> {
 public:
  static DBModelFamily& family();
};

namespace item_status_schema {

inline constexpr std::array<ColumnDescription, 6> kVersion0Columns = {{
    {"path", ColumnKind::STRING},
    {"status", ColumnKind::INTEGER},
    {"reason", ColumnKind::STRING},
    {"timestamp", ColumnKind::INTEGER},
    {"last_updated", ColumnKind::INTEGER},
    {"source_file_system", ColumnKind::STRING},
}};
inline constexpr auto kVersion1Columns =
    concat_columns(kVersion0Columns, std::array<ColumnDescription, 1>{{{"lock_owner", ColumnKind::INTEGER}}});
inline constexpr std::array<std::string_view, 1> kPathKey = {"path"};
inline constexpr std::array<std::string_view, 1> kLastUpdatedIndex = {"last_updated"};
inline constexpr std::array<std::string_view, 1> kStatusIndex = {"status"};
inline constexpr std::array<KeyDescription, 3> kKeys = {{
    {KeyType::PRIMARY, kPathKey},
    {KeyType::NON_UNIQUE, kLastUpdatedIndex},
    {KeyType::NON_UNIQUE, kStatusIndex},
}};
inline constexpr TableDeclaration kVersion0{"item_status", kVersion0Columns, kKeys, false};
inline constexpr TableDeclaration kVersion1{"item_status", kVersion1Columns, kKeys, false};

inline constexpr std::array<ColumnDescription, 3> kConfigurationColumns = {{
    {"name", ColumnKind::STRING},
    {"value", ColumnKind::STRING},
    {"last_updated", ColumnKind::INTEGER},
}};
inline constexpr std::array<std::string_view, 1> kNameKey = {"name"};
inline constexpr std::array<KeyDescription, 1> kConfigurationKeys = {{{KeyType::PRIMARY, kNameKey}}};
inline constexpr TableDeclaration kConfigurationVersion0{"item_status_configuration", kConfigurationColumns,
                                                         kConfigurationKeys, false};

}  // namespace item_status_schema

using ItemStatusVersion0 = DBTableVersion<"ItemStatusVersion0", item_status_schema::kVersion0, ItemStatusDBModel>;
using ItemStatusVersion1 = DBTableVersion<"ItemStatusVersion1", item_status_schema::kVersion1, ItemStatusDBModel>;
using ItemStatusCurrentVersion = ItemStatusVersion1;

using ItemStatusConfigurationVersion0 =
    DBTableVersion<"ItemStatusConfigurationVersion0", item_status_schema::kConfigurationVersion0, ItemStatusDBModel>;
using ItemStatusConfigurationCurrentVersion = ItemStatusConfigurationVersion0;

// `ItemSyncStatus` values of the status column and `LockOwner` values of the lock_owner column.
inline constexpr std::int64_t kItemSyncStatusSynced = 0;
inline constexpr std::int64_t kItemSyncStatusPending = 1;
inline constexpr std::int64_t kItemSyncStatusProblem = 2;
inline constexpr std::int64_t kItemSyncStatusIgnored = 3;

// A row of item_status, in the `ItemStatusDBModel` family.
class ItemStatus : public DBTable<ItemStatus> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  std::optional<std::string> path() const { return text_at(kPath); }
  std::optional<std::int64_t> item_sync_status() const { return int_at(kStatus); }
  std::optional<std::string> reason() const { return text_at(kReason); }
  std::optional<std::int64_t> timestamp() const { return int_at(kTimestamp); }
  std::optional<std::int64_t> last_updated() const { return int_at(kLastUpdated); }
  std::optional<std::string> source_file_system() const { return text_at(kSourceFileSystem); }
  std::optional<std::int64_t> lock_owner() const { return int_at(kLockOwner); }

  std::string to_string() const override;

 private:
  static constexpr auto& kColumns = item_status_schema::kVersion1Columns;
  static constexpr std::size_t kPath = column_index(kColumns, "path");
  static constexpr std::size_t kStatus = column_index(kColumns, "status");
  static constexpr std::size_t kReason = column_index(kColumns, "reason");
  static constexpr std::size_t kTimestamp = column_index(kColumns, "timestamp");
  static constexpr std::size_t kLastUpdated = column_index(kColumns, "last_updated");
  static constexpr std::size_t kSourceFileSystem = column_index(kColumns, "source_file_system");
  static constexpr std::size_t kLockOwner = column_index(kColumns, "lock_owner");
};

// A row of item_status_configuration, on a connection of its own, and the class operations that
// tell the shell's overlay components where the sync folder is: the row "sync_root_sys_path"
// (value = the sync root, last_updated = a change counter from 0) and the sync-root text file (the
// path as UTF-8 and nothing else). Both outlive the process: the engine writes them at start and
// empties them at stop. The class operations may be called from any thread; a mutex of their own
// guards the remembered text file's path and is held across each whole update.
class ItemStatusConfiguration : public DBTable<ItemStatusConfiguration> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  static constexpr std::string_view kSyncRootSysPathName = "sync_root_sys_path";

  // Remembers the sync-root text file (`sync_root_file_sys_path`; none: the file manager's
  // SYNC_ROOT_SYS_PATH_FILE), opens the table on the icon database and stores the path: the row's
  // value and last_updated change only when the value does; the text file is replaced always. A
  // failure to write the text file is logged, not raised.
  static void set_root_path(const std::string& icon_db_sys_path, const std::string& sync_root_sys_path,
                            const std::optional<std::string>& sync_root_file_sys_path = std::nullopt);
  // Stores the empty path, so that the shell's components stop drawing.
  static void stop_icon_display();
  // Forgets the text file's path and closes the table.
  static void reset_shared_instance();

  std::optional<std::string> name() const { return text_at(kName); }
  std::optional<std::string> value() const { return text_at(kValue); }
  std::optional<std::int64_t> last_updated() const { return int_at(kLastUpdated); }

  std::string to_string() const override;

 private:
  static constexpr auto& kColumns = item_status_schema::kConfigurationColumns;
  static constexpr std::size_t kName = column_index(kColumns, "name");
  static constexpr std::size_t kValue = column_index(kColumns, "value");
  static constexpr std::size_t kLastUpdated = column_index(kColumns, "last_updated");
};

}  // namespace quarn
