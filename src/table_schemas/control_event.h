// The table control_event of "sync.db": scheduled control events received from the cloud feed, one
// per event type. One layout (`ControlEvent0`, aliased `ControlEventCurrentVersion`); the
// control-event processor's row class derives from the current version.
//
// Constant data; statements run under the "sync.db" lock.
#pragma once

#include <array>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

namespace control_event_schema {

inline constexpr std::array<ColumnDescription, 3> kVersion0Columns = {{
    {"event_type", ColumnKind::STRING, true},
    {"start_time", ColumnKind::INTEGER},
    {"window", ColumnKind::INTEGER},
}};
inline constexpr std::array<std::string_view, 1> kPrimaryKey = {"event_type"};
inline constexpr std::array<KeyDescription, 1> kKeys = {{{KeyType::PRIMARY, kPrimaryKey}}};
inline constexpr TableDeclaration kVersion0{"control_event", kVersion0Columns, kKeys};

}  // namespace control_event_schema

using ControlEvent0 = DBTableVersion<"ControlEvent0", control_event_schema::kVersion0, DBModel>;
using ControlEventCurrentVersion = ControlEvent0;

}  // namespace quarn
