// The tables of "local_state_store.db" (drive mode only): the local sync events not yet executed, so
// that they survive a restart. The family base is `LocalStateDBModel`.
//
//   sync_event_data      `SyncEventDataVersion0` / `SyncEventData`: one row per pending local event
//   item_state_data      `ItemStateDataVersion0` / `ItemStateData`: the local item state it carries
//   fle_stream_position  `FLEStreamPositionVersion0` / `FLEStreamPosition`: how far the drive process's
//                        file-level events are done (the high-water mark and every completed position
//                        beyond it)
//
// sync_event_data.old_inode is an INTEGER column that must hold file ids up to 2^64 - 1: the id's
// 64-bit pattern is stored as a signed integer and read back unsigned.
// Constant data and value row objects; statements run under the file's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_model/db_model.h"
#include "table_schemas/local_item.h"

namespace quarn {

// The family base of "local_state_store.db".
class LocalStateDBModel : public DBFamilyOperations<LocalStateDBModel> {
 public:
  static DBModelFamily& family();
};

namespace local_state_schema {

DBValue file_id_to_db(const DBValue& value);
DBValue file_id_from_db(const DBValue& value);

inline constexpr std::array<std::string_view, 1> kSeqNoKey = {"seq_no"};
inline constexpr std::array<std::string_view, 1> kValueKey = {"value"};
inline constexpr std::array<KeyDescription, 1> kSeqNoKeys = {{{KeyType::PRIMARY, kSeqNoKey}}};

inline constexpr std::array<ColumnDescription, 8> kSyncEventDataColumns = {{
    {"seq_no", ColumnKind::INTEGER},
    {"sync_event_type", ColumnKind::STRING},
    {"name_shares_same_location", ColumnKind::BOOLEAN},
    {"old_parent_id", ColumnKind::INTEGER},
    {"old_name", ColumnKind::STRING},
    {"old_inode", ColumnKind::INTEGER, false, false, file_id_to_db, file_id_from_db},
    {"base_name", ColumnKind::STRING},
    {"package_folder_transition", ColumnKind::STRING},
}};
inline constexpr TableDeclaration kSyncEventDataVersion0{"sync_event_data", kSyncEventDataColumns, kSeqNoKeys,
                                                         false};

inline constexpr auto kItemStateDataColumns =
    concat_columns(without_columns(local_item_schema::kVersion4Columns, std::array<std::string_view, 1>{"is_deleted"}),
                   std::array<ColumnDescription, 2>{{
                       {"internal_syncability", ColumnKind::STRING},
                       {"seq_no", ColumnKind::INTEGER, true},
                   }});
inline constexpr TableDeclaration kItemStateDataVersion0{"item_state_data", kItemStateDataColumns, kSeqNoKeys};

inline constexpr std::array<ColumnDescription, 1> kFLEStreamPositionColumns = {{{"value", ColumnKind::INTEGER}}};
inline constexpr std::array<KeyDescription, 1> kFLEStreamPositionKeys = {{{KeyType::PRIMARY, kValueKey}}};
inline constexpr TableDeclaration kFLEStreamPositionVersion0{"fle_stream_position", kFLEStreamPositionColumns,
                                                             kFLEStreamPositionKeys};

}  // namespace local_state_schema

using SyncEventDataVersion0 =
    DBTableVersion<"SyncEventDataVersion0", local_state_schema::kSyncEventDataVersion0, LocalStateDBModel>;
using SyncEventDataCurrentVersion = SyncEventDataVersion0;
using ItemStateDataVersion0 =
    DBTableVersion<"ItemStateDataVersion0", local_state_schema::kItemStateDataVersion0, LocalStateDBModel>;
using ItemStateDataCurrentVersion = ItemStateDataVersion0;
using FLEStreamPositionVersion0 =
    DBTableVersion<"FLEStreamPositionVersion0", local_state_schema::kFLEStreamPositionVersion0, LocalStateDBModel>;
using FLEStreamPositionCurrentVersion = FLEStreamPositionVersion0;

class SyncEventData : public DBTable<SyncEventData> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  std::optional<std::int64_t> seq_no() const { return int_at(kSeqNo); }
  std::optional<std::string> sync_event_type() const { return text_at(kSyncEventType); }
  std::optional<bool> name_shares_same_location() const { return bool_at(kNameSharesSameLocation); }
  std::optional<std::int64_t> old_parent_id() const { return int_at(kOldParentId); }
  std::optional<std::string> old_name() const { return text_at(kOldName); }
  std::optional<std::uint64_t> old_inode() const { return uint_at(kOldInode); }
  std::optional<std::string> base_name() const { return text_at(kBaseName); }
  std::optional<std::string> package_folder_transition() const { return text_at(kPackageFolderTransition); }

  std::string to_string() const override;

 private:
  static constexpr auto& kColumns = local_state_schema::kSyncEventDataColumns;
  static constexpr std::size_t kSeqNo = column_index(kColumns, "seq_no");
  static constexpr std::size_t kSyncEventType = column_index(kColumns, "sync_event_type");
  static constexpr std::size_t kNameSharesSameLocation = column_index(kColumns, "name_shares_same_location");
  static constexpr std::size_t kOldParentId = column_index(kColumns, "old_parent_id");
  static constexpr std::size_t kOldName = column_index(kColumns, "old_name");
  static constexpr std::size_t kOldInode = column_index(kColumns, "old_inode");
  static constexpr std::size_t kBaseName = column_index(kColumns, "base_name");
  static constexpr std::size_t kPackageFolderTransition = column_index(kColumns, "package_folder_transition");
};

class ItemStateData : public LocalItemStateRow<ItemStateData, local_state_schema::kItemStateDataColumns> {
 public:
  using LocalItemStateRow::LocalItemStateRow;
  static const DBModelClass& model_class();

  std::optional<std::string> internal_syncability() const {
    return text_at(column_index(local_state_schema::kItemStateDataColumns, "internal_syncability"));
  }
  std::int64_t seq_no() const {
    return value_at(column_index(local_state_schema::kItemStateDataColumns, "seq_no")).as_int64();
  }

  std::string to_string() const override;
};

class FLEStreamPosition : public DBTable<FLEStreamPosition> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  // At most this many values per statement.
  static constexpr std::size_t kChunkSize = 200;

  // Inserts the values, one statement per chunk; no transaction of its own.
  static void add_values(const std::vector<std::int64_t>& values);
  // Deletes the values, one statement per chunk; no transaction of its own.
  static void remove_values(const std::vector<std::int64_t>& values);

  std::optional<std::int64_t> value() const { return int_at(0); }
};

}  // namespace quarn
