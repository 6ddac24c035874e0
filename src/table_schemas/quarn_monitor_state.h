// The tables of "monitor_state.db", the cloud monitor's state, in every layout a file can hold. The
// family base is `QuarnMonitorStateDBModel`; the cloud monitor state store (and the drive mode's
// recent-event cache) derive their row classes from the current versions.
//
//   olvec_stream_position        `OlvecStreamPositionVersion0`: the position in the server's feed
//   quarn_echoback_modification  `QuarnEchobackModificationVersion0`, `...Version1` (row id key)
//   lock_item                    `QuarnLockItemVersion0`: active locks on cloud files
//   quarn_scanned_item           `QuarnScannedItemVersion0`, `...Version1` (with lock columns)
//   quarn_sequence_id            `QuarnSequenceIdVersion0`: the highest sequence id per cloud item
//   recent_olvec_item            `RecentOlvecEventCacheItemVersion0`: recent feed events (drive mode)
//
// The file may be moved aside and started empty after a failed integrity check; the next start of
// the engine then lists the whole cloud tree again. Constant data; statements run under the file's lock.
#pragma once

#include <array>
#include <string_view>

#include "db_model/db_model.h"

namespace quarn {

// The family base of "monitor_state.db".
class QuarnMonitorStateDBModel : public DBFamilyOperations<QuarnMonitorStateDBModel> {
 public:
  // Returns a reference to a single object defined in the .cpp file, so every table version that
  // names this class as its family reaches the same instance.
  static DBModelFamily& family();
};

namespace quarn_monitor_state_schema {

// The key lists come first because the constexpr key descriptions below are built from them. Their
// strings must match column names spelled in the column lists; nothing in these declarations ties
// the two together.
inline constexpr std::array<std::string_view, 1> kKeyKey = {"key"};
// Neither column identifies a row alone: the id "7" with item type 0 and the id "7" with item type
// 1 are two different items and may both be stored.
inline constexpr std::array<std::string_view, 2> kNativeIdKey = {"quarn_id", "item_type"};
// With the sequence id in the key, one item can have several rows, one for each sequence id. The
// same id, type and sequence id cannot be stored twice.
inline constexpr std::array<std::string_view, 3> kEchobackVersion0Key = {"quarn_id", "item_type", "sequence_id"};
inline constexpr std::array<std::string_view, 1> kIdKey = {"id"};
inline constexpr std::array<std::string_view, 1> kLockIdKey = {"lock_id"};
inline constexpr std::array<std::string_view, 1> kQuarnIdIndex = {"quarn_id"};

// Both columns are text, so a position is kept as a string whatever form it has. The primary key
// on "key" allows one row for each key, so storing a new position under the same key has to
// replace the old one.
inline constexpr std::array<ColumnDescription, 2> kOlvecStreamPositionColumns = {{
    {"key", ColumnKind::STRING},
    {"value", ColumnKind::STRING},
}};
inline constexpr std::array<KeyDescription, 1> kOlvecStreamPositionKeys = {{{KeyType::PRIMARY, kKeyKey}}};
inline constexpr TableDeclaration kOlvecStreamPositionVersion0{"olvec_stream_position", kOlvecStreamPositionColumns,
                                                               kOlvecStreamPositionKeys, false};

// This list also forms the tail of the version 1 list below, so an edit here changes both layouts.
// Files on disk may still have either one; a new layout needs a new version.
inline constexpr std::array<ColumnDescription, 4> kEchobackVersion0Columns = {{
    {"quarn_id", ColumnKind::STRING, true},
    {"item_type", ColumnKind::INTEGER, true},
    {"sequence_id", ColumnKind::INTEGER, true},
    {"updated_fields_json_blob", ColumnKind::STRING, true},
}};
// The new column goes in front, giving 1 + 4 = 5 columns and shifting the old ones by one:
// "quarn_id" moves from position 0 to 1. Code that reads by position cannot treat the two versions
// alike.
inline constexpr auto kEchobackVersion1Columns =
    concat_columns(std::array<ColumnDescription, 1>{{{"id", ColumnKind::INTEGER}}}, kEchobackVersion0Columns);
inline constexpr std::array<KeyDescription, 1> kEchobackVersion0Keys = {{{KeyType::PRIMARY, kEchobackVersion0Key}}};
// The key is now the row's own id, so uniqueness no longer covers the item: two rows may hold the
// same id, type and sequence id, which version 0 would refuse.
inline constexpr std::array<KeyDescription, 1> kEchobackVersion1Keys = {{{KeyType::PRIMARY, kIdKey}}};
inline constexpr TableDeclaration kEchobackVersion0{"quarn_echoback_modification", kEchobackVersion0Columns,
                                                    kEchobackVersion0Keys};
// Same table name as version 0, so one database holds one layout or the other, never both side by
// side.
inline constexpr TableDeclaration kEchobackVersion1{"quarn_echoback_modification", kEchobackVersion1Columns,
                                                    kEchobackVersion1Keys};

inline constexpr std::array<ColumnDescription, 3> kLockItemColumns = {{
    {"lock_id", ColumnKind::STRING, true},
    {"quarn_id", ColumnKind::STRING, true},
    {"owner_id", ColumnKind::STRING, true},
}};
// The lock is the unique part, not the file: locks "A" and "B" on the same "quarn_id" are two
// rows. The second key is a non-unique index for finding the locks of a file.
inline constexpr std::array<KeyDescription, 2> kLockItemKeys = {{
    {KeyType::PRIMARY, kLockIdKey},
    {KeyType::NON_UNIQUE, kQuarnIdIndex},
}};
inline constexpr TableDeclaration kLockItemVersion0{"lock_item", kLockItemColumns, kLockItemKeys, false};

// "item_type" belongs to the primary key while "scanned_item_type" is plain data, so two rows
// cannot differ in the latter alone. "sequence_id" is outside the key too: a later state of an
// item takes the place of its row instead of adding one.
inline constexpr std::array<ColumnDescription, 11> kScannedItemVersion0Columns = {{
    {"quarn_id", ColumnKind::STRING, true},
    {"item_type", ColumnKind::INTEGER, true},
    {"scanned_item_type", ColumnKind::INTEGER, true},
    {"parent_quarn_id", ColumnKind::STRING},
    {"name", ColumnKind::STRING, false, true},
    {"owner_id", ColumnKind::STRING},
    {"checksum", ColumnKind::STRING},
    {"size", ColumnKind::INTEGER},
    {"is_deleted", ColumnKind::INTEGER},
    {"syncability", ColumnKind::STRING},
    {"sequence_id", ColumnKind::INTEGER},
}};
// The lock columns are appended, giving 11 + 2 = 13, so the version 0 columns keep positions 0 to
// 10 and the new ones take 11 and 12. Keep this order, since the recent-item list below builds on
// it as well.
inline constexpr auto kScannedItemVersion1Columns =
    concat_columns(kScannedItemVersion0Columns, std::array<ColumnDescription, 2>{{
                                                    {"lock_id", ColumnKind::STRING},
                                                    {"lock_owner_id", ColumnKind::STRING},
                                                }});
// Shared by both scanned-item versions, the sequence ids and the recent items. Changing it changes
// the primary key of all four declarations.
inline constexpr std::array<KeyDescription, 1> kNativeIdKeys = {{{KeyType::PRIMARY, kNativeIdKey}}};
inline constexpr TableDeclaration kScannedItemVersion0{"quarn_scanned_item", kScannedItemVersion0Columns,
                                                       kNativeIdKeys};
inline constexpr TableDeclaration kScannedItemVersion1{"quarn_scanned_item", kScannedItemVersion1Columns,
                                                       kNativeIdKeys};

// One row for each id and type pair, so the table holds a single number for an item, not a history
// of them.
inline constexpr std::array<ColumnDescription, 3> kSequenceIdColumns = {{
    {"quarn_id", ColumnKind::STRING, true},
    {"item_type", ColumnKind::INTEGER, true},
    {"sequence_id", ColumnKind::INTEGER},
}};
inline constexpr TableDeclaration kSequenceIdVersion0{"quarn_sequence_id", kSequenceIdColumns, kNativeIdKeys};

// The 13 columns of scanned-item version 1 plus one at position 13, 14 in all. Because it is
// derived from that list, a column added there would also change this table, although its own
// version would still be 0.
inline constexpr auto kRecentOlvecItemColumns = concat_columns(
    kScannedItemVersion1Columns, std::array<ColumnDescription, 1>{{{"cache_duration_time", ColumnKind::FLOAT}}});
// The key is the item, not the event: a second event for the same id and type cannot be stored as
// a further row beside the first.
inline constexpr TableDeclaration kRecentOlvecItemVersion0{"recent_olvec_item", kRecentOlvecItemColumns,
                                                           kNativeIdKeys};

}  // namespace quarn_monitor_state_schema

using OlvecStreamPositionVersion0 =
    DBTableVersion<"OlvecStreamPositionVersion0", quarn_monitor_state_schema::kOlvecStreamPositionVersion0,
                   QuarnMonitorStateDBModel>;
using OlvecStreamPositionCurrentVersion = OlvecStreamPositionVersion0;

using QuarnEchobackModificationVersion0 =
    DBTableVersion<"QuarnEchobackModificationVersion0", quarn_monitor_state_schema::kEchobackVersion0,
                   QuarnMonitorStateDBModel>;
using QuarnEchobackModificationVersion1 =
    DBTableVersion<"QuarnEchobackModificationVersion1", quarn_monitor_state_schema::kEchobackVersion1,
                   QuarnMonitorStateDBModel>;
using QuarnEchobackModificationCurrentVersion = QuarnEchobackModificationVersion1;

using QuarnLockItemVersion0 =
    DBTableVersion<"QuarnLockItemVersion0", quarn_monitor_state_schema::kLockItemVersion0, QuarnMonitorStateDBModel>;
using QuarnLockItemCurrentVersion = QuarnLockItemVersion0;

using QuarnScannedItemVersion0 = DBTableVersion<"QuarnScannedItemVersion0",
                                                quarn_monitor_state_schema::kScannedItemVersion0, QuarnMonitorStateDBModel>;
using QuarnScannedItemVersion1 = DBTableVersion<"QuarnScannedItemVersion1",
                                                quarn_monitor_state_schema::kScannedItemVersion1, QuarnMonitorStateDBModel>;
using QuarnScannedItemCurrentVersion = QuarnScannedItemVersion1;

using QuarnSequenceIdVersion0 =
    DBTableVersion<"QuarnSequenceIdVersion0", quarn_monitor_state_schema::kSequenceIdVersion0, QuarnMonitorStateDBModel>;
using QuarnSequenceIdCurrentVersion = QuarnSequenceIdVersion0;

using RecentOlvecEventCacheItemVersion0 =
    DBTableVersion<"RecentOlvecEventCacheItemVersion0", quarn_monitor_state_schema::kRecentOlvecItemVersion0,
                   QuarnMonitorStateDBModel>;
using RecentOlvecEventCacheItemCurrentVersion = RecentOlvecEventCacheItemVersion0;

}  // namespace quarn
