// The table item_mapping_between_fs of "sync.db": which cloud item and which local item are the same
// synced item. One layout (`ItemMappingBetweenFSVersion0`); `ItemMappingBetweenFS` is its row class.
// The table's existence tells the migration runner that the client has run before.
//
// Constant data and value row objects; statements run under the "sync.db" lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

namespace item_mapping_between_fs_schema {

inline constexpr std::array<ColumnDescription, 4> kVersion0Columns = {{
    {"id", ColumnKind::INTEGER},
    {"local_id", ColumnKind::INTEGER},
    {"quarn_id", ColumnKind::STRING},
    {"quarn_item_type", ColumnKind::INTEGER},
}};
inline constexpr std::array<std::string_view, 1> kPrimaryKey = {"id"};
inline constexpr std::array<std::string_view, 1> kLocalKey = {"local_id"};
inline constexpr std::array<std::string_view, 2> kQuarnKey = {"quarn_id", "quarn_item_type"};
inline constexpr std::array<KeyDescription, 3> kKeys = {{
    {KeyType::PRIMARY, kPrimaryKey},
    {KeyType::UNIQUE, kLocalKey},
    {KeyType::UNIQUE, kQuarnKey},
}};
inline constexpr TableDeclaration kVersion0{"item_mapping_between_fs", kVersion0Columns, kKeys};

}  // namespace item_mapping_between_fs_schema

using ItemMappingBetweenFSVersion0 =
    DBTableVersion<"ItemMappingBetweenFSVersion0", item_mapping_between_fs_schema::kVersion0, DBModel>;
using ItemMappingBetweenFSCurrentVersion = ItemMappingBetweenFSVersion0;

class ItemMappingBetweenFS : public DBTable<ItemMappingBetweenFS> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  // The synced item's id is the attribute `id` (DBModelObject::id()).
  std::optional<std::int64_t> local_id() const { return int_at(kLocalId); }
  std::optional<std::string> quarn_id() const { return text_at(kQuarnId); }
  std::optional<std::int64_t> quarn_item_type() const { return int_at(kQuarnItemType); }

 private:
  static constexpr auto& kColumns = item_mapping_between_fs_schema::kVersion0Columns;
  static constexpr std::size_t kLocalId = column_index(kColumns, "local_id");
  static constexpr std::size_t kQuarnId = column_index(kColumns, "quarn_id");
  static constexpr std::size_t kQuarnItemType = column_index(kColumns, "quarn_item_type");
};

}  // namespace quarn
