// The table persistent_state of "sync.db": named text values that components keep across restarts
// (such as "LAST_GAT_CALL"). One layout (`PersistentState0`); `PersistentState` is its row class.
// Writers follow one pattern inside the family's transaction: find the row by key, update its value
// if found, else insert (key, value).
//
// Constant data and value row objects; statements run under the "sync.db" lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

namespace persistent_state_schema {

inline constexpr std::array<ColumnDescription, 2> kVersion0Columns = {{
    {"key", ColumnKind::STRING},
    {"value", ColumnKind::STRING},
}};
inline constexpr std::array<std::string_view, 1> kPrimaryKey = {"key"};
inline constexpr std::array<KeyDescription, 1> kKeys = {{{KeyType::PRIMARY, kPrimaryKey}}};
inline constexpr TableDeclaration kVersion0{"persistent_state", kVersion0Columns, kKeys, false};

}  // namespace persistent_state_schema

using PersistentState0 = DBTableVersion<"PersistentState0", persistent_state_schema::kVersion0, DBModel>;
using PersistentStateCurrentVersion = PersistentState0;

class PersistentState : public DBTable<PersistentState> {
 public:
  using DBTable::DBTable;
  static const DBModelClass& model_class();

  std::optional<std::string> key() const { return text_at(kKey); }
  std::optional<std::string> value() const { return text_at(kValue); }

 private:
  static constexpr auto& kColumns = persistent_state_schema::kVersion0Columns;
  static constexpr std::size_t kKey = column_index(kColumns, "key");
  static constexpr std::size_t kValue = column_index(kColumns, "value");
};

}  // namespace quarn
