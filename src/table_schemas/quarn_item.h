// The table quarn_item of "sync.db": the cloud-side state of each item at its last sync, in every
// layout a file can hold (`QuarnItemVersion0` to `QuarnItemVersion4`), and the row class `QuarnItem`
// over the current layout.
//
// Declarations are constant data; row objects are values used by one thread at a time; every
// statement runs under the "sync.db" lock of the `DBModel` family.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db_model/db_model.h"
#include "table_schemas/item.h"

namespace quarn {

namespace quarn_item_schema {

// The later layouts are derived from this list, so an edit here also changes what versions 1 to 4
// declare.
inline constexpr std::array<ColumnDescription, 10> kVersion0Columns = {{
    {"quarn_id", ColumnKind::STRING, true},
    {"item_type", ColumnKind::INTEGER, true},
    {"parent_item_id", ColumnKind::STRING},
    {"name", ColumnKind::STRING, false, true},
    {"owner_id", ColumnKind::STRING, true},
    {"content_created_at", ColumnKind::INTEGER},
    {"content_updated_at", ColumnKind::INTEGER},
    {"checksum", ColumnKind::STRING},
    {"size", ColumnKind::INTEGER},
    {"is_deleted", ColumnKind::INTEGER},
}};
// Leaves eight of the ten columns, in their old order.
inline constexpr auto kVersion1Columns =
    without_columns(kVersion0Columns, std::array<std::string_view, 2>{"content_created_at", "content_updated_at"});
// The new columns go at the end: the first eight keep their positions, lock_id gets index 8 and
// lock_owner_id index 9.
inline constexpr auto kVersion4Columns = concat_columns(kVersion1Columns, std::array<ColumnDescription, 2>{{
                                                                              {"lock_id", ColumnKind::STRING},
                                                                              {"lock_owner_id", ColumnKind::STRING},
                                                                          }});

// An id alone does not name a row: the same quarn_id may occur once per item_type, as two rows
// with different types.
inline constexpr std::array<std::string_view, 2> kPrimaryKey = {"quarn_id", "item_type"};
// Not unique, since many items can share one parent.
inline constexpr std::array<std::string_view, 1> kParentIndex = {"parent_item_id"};
inline constexpr std::array<KeyDescription, 1> kKeysWithoutIndex = {{{KeyType::PRIMARY, kPrimaryKey}}};
inline constexpr std::array<KeyDescription, 2> kKeys = {{
    {KeyType::PRIMARY, kPrimaryKey},
    {KeyType::NON_UNIQUE, kParentIndex},
}};

inline constexpr TableDeclaration kVersion0{"quarn_item", kVersion0Columns, kKeysWithoutIndex};
inline constexpr TableDeclaration kVersion1{"quarn_item", kVersion1Columns, kKeysWithoutIndex};
// Declares the same columns and keys as version 1, so the table looks alike in both versions.
inline constexpr TableDeclaration kVersion2{"quarn_item", kVersion1Columns, kKeysWithoutIndex};
// The parent index first appears here; the columns are still those of version 1.
inline constexpr TableDeclaration kVersion3{"quarn_item", kVersion1Columns, kKeys};
// Adds the two lock columns and keeps the keys of version 3.
inline constexpr TableDeclaration kVersion4{"quarn_item", kVersion4Columns, kKeys};

}  // namespace quarn_item_schema

using QuarnItemVersion0 = DBTableVersion<"QuarnItemVersion0", quarn_item_schema::kVersion0, DBModel>;
using QuarnItemVersion1 = DBTableVersion<"QuarnItemVersion1", quarn_item_schema::kVersion1, DBModel>;
using QuarnItemVersion2 = DBTableVersion<"QuarnItemVersion2", quarn_item_schema::kVersion2, DBModel>;
using QuarnItemVersion3 = DBTableVersion<"QuarnItemVersion3", quarn_item_schema::kVersion3, DBModel>;
using QuarnItemVersion4 = DBTableVersion<"QuarnItemVersion4", quarn_item_schema::kVersion4, DBModel>;
using QuarnItemCurrentVersion = QuarnItemVersion4;

// Text, because quarn_id is a STRING column; the local root's id is the integer 0.
inline constexpr std::string_view QUARN_ROOT_ID = "0";

// The getters read by position in the version-4 list, so an object must hold a row of that layout.
class QuarnItem : public DBTable<QuarnItem>, public Item {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  // The columns that name the item of a cloud native id (quarn id, native item type).
  static DBFields get_fields_from_native_id(std::string_view quarn_id, std::int64_t native_item_type);

  // The two key columns come back as plain values. The other getters return optionals, which a
  // caller must test before use.
  std::string quarn_id() const { return value_at(kQuarnId).as_text(); }
  std::int64_t item_type() const { return value_at(kItemType).as_int64(); }
  std::optional<std::string> parent_item_id() const { return text_at(kParentItemId); }
  std::optional<std::string> name() const { return text_at(kName); }
  std::optional<std::string> owner_id() const { return text_at(kOwnerId); }
  std::optional<std::string> checksum() const { return text_at(kChecksum); }
  std::optional<std::int64_t> size() const { return int_at(kSize); }
  // The stored integer, not a bool: a stored 0 still makes the optional non-empty, so test the
  // number and not just its presence.
  std::optional<std::int64_t> is_deleted() const { return int_at(kIsDeleted); }
  std::optional<std::string> lock_id() const { return text_at(kLockId); }
  std::optional<std::string> lock_owner_id() const { return text_at(kLockOwnerId); }

  // The parent's item id: (parent_item_id, FOLDER).
  std::pair<std::optional<std::string>, std::int64_t> get_parent_item_id_for_item() const {
    // The row stores just the parent's id; the type is filled in as a constant, which gives the
    // pair in the order of the primary key. Without a parent the first part is empty while the
    // second still says folder, so check the first.
    return {parent_item_id(), kItemTypeFolder};
  }
  // Needs both key parts to match, the root id and the folder type.
  bool is_root_folder() const override;
  std::string to_string() const override;

 private:
  // Must name the same columns as `QuarnItemCurrentVersion`, over which the model class is built.
  // When a new layout becomes current, change both together, or the positions below may point at
  // the wrong columns.
  static constexpr auto& kColumns = quarn_item_schema::kVersion4Columns;
  // The positions are worked out from the names at compile time, so reordering the list moves them
  // along and a getter costs no search by name.
  static constexpr std::size_t kQuarnId = column_index(kColumns, "quarn_id");
  static constexpr std::size_t kItemType = column_index(kColumns, "item_type");
  static constexpr std::size_t kParentItemId = column_index(kColumns, "parent_item_id");
  static constexpr std::size_t kName = column_index(kColumns, "name");
  static constexpr std::size_t kOwnerId = column_index(kColumns, "owner_id");
  static constexpr std::size_t kChecksum = column_index(kColumns, "checksum");
  static constexpr std::size_t kSize = column_index(kColumns, "size");
  static constexpr std::size_t kIsDeleted = column_index(kColumns, "is_deleted");
  static constexpr std::size_t kLockId = column_index(kColumns, "lock_id");
  static constexpr std::size_t kLockOwnerId = column_index(kColumns, "lock_owner_id");
};

}  // namespace quarn
