// The table local_item of "sync.db": the local state of each item at its last sync, in every layout a
// file can hold (`LocalItemVersion0` to `LocalItemVersion4`), and the row class `LocalItem` over the
// current layout.
//
// Version 0 kept the file id (inode) in a signed integer column: ids above 2^63 - 1 were stored as
// 2^63 - 1 - id (a negative number). Its declaration reads and writes through that codec; later
// versions store the id as decimal text (kind LONG).
//
// Declarations are constant data; row objects are values used by one thread at a time; every
// statement runs under the "sync.db" lock of the `DBModel` family.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db_model/db_model.h"
#include "table_schemas/item.h"

namespace quarn {

// The version-0 inode codec.
std::int64_t encode_version0_inode(std::uint64_t inode);
std::uint64_t decode_version0_inode(std::int64_t stored);

namespace local_item_schema {

DBValue version0_inode_to_db(const DBValue& value);
DBValue version0_inode_from_db(const DBValue& value);

inline constexpr std::array<ColumnDescription, 9> kVersion0Columns = {{
    {"local_id", ColumnKind::INTEGER, true},
    {"item_type", ColumnKind::INTEGER},
    {"parent_item_id", ColumnKind::INTEGER},
    {"name", ColumnKind::STRING, false, true},
    {"content_created_at", ColumnKind::INTEGER},
    {"content_updated_at", ColumnKind::INTEGER},
    {"size", ColumnKind::INTEGER},
    {"is_deleted", ColumnKind::INTEGER},
    {"inode", ColumnKind::INTEGER, false, false, version0_inode_to_db, version0_inode_from_db},
}};
inline constexpr auto kVersion1Columns =
    replace_column(kVersion0Columns, "inode", ColumnDescription{"inode", ColumnKind::LONG});
inline constexpr auto kVersion3Columns =
    concat_columns(kVersion1Columns, std::array<ColumnDescription, 1>{{{"checksum", ColumnKind::STRING}}});
inline constexpr auto kVersion4Columns =
    replace_column(kVersion3Columns, "item_type", ColumnDescription{"native_item_type", ColumnKind::INTEGER});

inline constexpr std::array<std::string_view, 1> kPrimaryKey = {"local_id"};
inline constexpr std::array<std::string_view, 1> kParentIndex = {"parent_item_id"};
inline constexpr std::array<KeyDescription, 1> kKeysWithoutIndex = {{{KeyType::PRIMARY, kPrimaryKey}}};
inline constexpr std::array<KeyDescription, 2> kKeys = {{
    {KeyType::PRIMARY, kPrimaryKey},
    {KeyType::NON_UNIQUE, kParentIndex},
}};

inline constexpr TableDeclaration kVersion0{"local_item", kVersion0Columns, kKeysWithoutIndex};
inline constexpr TableDeclaration kVersion1{"local_item", kVersion1Columns, kKeysWithoutIndex};
inline constexpr TableDeclaration kVersion2{"local_item", kVersion1Columns, kKeys};
inline constexpr TableDeclaration kVersion3{"local_item", kVersion3Columns, kKeys};
inline constexpr TableDeclaration kVersion4{"local_item", kVersion4Columns, kKeys};

}  // namespace local_item_schema

using LocalItemVersion0 = DBTableVersion<"LocalItemVersion0", local_item_schema::kVersion0, DBModel>;
using LocalItemVersion1 = DBTableVersion<"LocalItemVersion1", local_item_schema::kVersion1, DBModel>;
using LocalItemVersion2 = DBTableVersion<"LocalItemVersion2", local_item_schema::kVersion2, DBModel>;
using LocalItemVersion3 = DBTableVersion<"LocalItemVersion3", local_item_schema::kVersion3, DBModel>;
using LocalItemVersion4 = DBTableVersion<"LocalItemVersion4", local_item_schema::kVersion4, DBModel>;
using LocalItemCurrentVersion = LocalItemVersion4;

inline constexpr std::int64_t LOCAL_ROOT_ID = 0;

// The columns that a stored local item state has (local_item and the drive mode's item_state_data),
// read through `Columns`, the row class's column list.
template <typename Row, const auto& Columns>
class LocalItemStateRow : public DBTable<Row> {
 public:
  using DBTable<Row>::DBTable;

  std::int64_t local_id() const { return this->value_at(column_index(Columns, "local_id")).as_int64(); }
  std::optional<std::int64_t> native_item_type() const { return this->int_at(column_index(Columns, "native_item_type")); }
  std::optional<std::int64_t> parent_item_id() const { return this->int_at(column_index(Columns, "parent_item_id")); }
  std::optional<std::string> name() const { return this->text_at(column_index(Columns, "name")); }
  std::optional<std::int64_t> content_created_at() const {
    return this->int_at(column_index(Columns, "content_created_at"));
  }
  std::optional<std::int64_t> content_updated_at() const {
    return this->int_at(column_index(Columns, "content_updated_at"));
  }
  std::optional<std::int64_t> size() const { return this->int_at(column_index(Columns, "size")); }
  std::optional<std::uint64_t> inode() const { return this->uint_at(column_index(Columns, "inode")); }
  std::optional<std::string> checksum() const { return this->text_at(column_index(Columns, "checksum")); }
};

class LocalItem : public LocalItemStateRow<LocalItem, local_item_schema::kVersion4Columns>, public Item {
 public:
  using LocalItemStateRow::LocalItemStateRow;
  static const DBModelClass& model_class();

  // The columns that name the item of a local native id (inode, native item type[, creation time]):
  // inode, and content_created_at when the id carries a creation time.
  static DBFields get_fields_from_native_id(std::uint64_t inode, std::int64_t native_item_type,
                                            std::optional<std::int64_t> content_created_at = std::nullopt);

  std::optional<std::int64_t> is_deleted() const {
    return int_at(column_index(local_item_schema::kVersion4Columns, "is_deleted"));
  }

  std::optional<std::int64_t> get_parent_item_id_for_item() const { return parent_item_id(); }
  bool is_root_folder() const override;
  std::string to_string() const override;
};

}  // namespace quarn
