// The table preferences of "sync.db": one row per stored user preference (the row name is the
// preference key's name in lower case; the value is text). One layout (`PreferenceVersion0`); the
// preferences manager's row class derives from `PreferenceCurrentVersion`.
//
// Constant data; statements run under the "sync.db" lock.
#pragma once

#include <array>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

namespace preference_schema {

inline constexpr std::array<ColumnDescription, 3> kVersion0Columns = {{
    {"rowid", ColumnKind::INTEGER},
    {"name", ColumnKind::STRING},
    {"value", ColumnKind::STRING},
}};
inline constexpr std::array<std::string_view, 1> kPrimaryKey = {"rowid"};
inline constexpr std::array<std::string_view, 1> kNameKey = {"name"};
inline constexpr std::array<KeyDescription, 2> kKeys = {{
    {KeyType::PRIMARY, kPrimaryKey},
    {KeyType::UNIQUE, kNameKey},
}};
inline constexpr TableDeclaration kVersion0{"preferences", kVersion0Columns, kKeys, false};

}  // namespace preference_schema

using PreferenceVersion0 = DBTableVersion<"PreferenceVersion0", preference_schema::kVersion0, DBModel>;
using PreferenceCurrentVersion = PreferenceVersion0;

}  // namespace quarn
