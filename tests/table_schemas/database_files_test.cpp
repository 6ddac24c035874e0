// The layout of every database file as SQLite reports it (table_info, index_list, index_info), for a
// fresh file opened with every current table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/db_schema_dump.h"
#include "support/db_test_support.h"
#include "table_schemas/aggregated_metric.h"
#include "table_schemas/control_event.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/item_status.h"
#include "table_schemas/local_item.h"
#include "table_schemas/local_state.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/preference.h"
#include "table_schemas/quarn_item.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using test_support::schema_of;

// The columns of quarn_scanned_item at its first layout, as `schema_of` writes them.
constexpr const char* kScannedItemVersion0Columns =
    "  quarn_id VARCHAR NOT NULL pk 1\n"
    "  item_type INTEGER NOT NULL pk 2\n"
    "  scanned_item_type INTEGER NOT NULL\n"
    "  parent_quarn_id VARCHAR\n"
    "  name VARCHAR\n"
    "  owner_id VARCHAR\n"
    "  checksum VARCHAR\n"
    "  size INTEGER\n"
    "  is_deleted INTEGER\n"
    "  syncability VARCHAR\n"
    "  sequence_id INTEGER\n";

using DatabaseFilesTest = test_support::DBTest;

// The whole schema is compared as text, so a changed type, NOT NULL, column order or index breaks
// the test. Tables appear by name, not in the order given to `init`, while columns keep their
// order in the table. `pk 2` marks the second column of the primary key, and the letters on an
// index give its origin as SQLite reports it: pk for a primary key, u for a UNIQUE constraint, c
// for CREATE INDEX.
TEST_F(DatabaseFilesTest, SyncDatabase) {
  DBModel::init(path("sync.db"), {&QuarnItem::model_class(), &LocalItem::model_class(),
                                  &ItemMappingBetweenFS::model_class(), &PreferenceCurrentVersion::model_class(),
                                  &PersistentState::model_class(), &ControlEventCurrentVersion::model_class()});
  // A single INTEGER primary key, such as `local_id` in local_item, is an alias of SQLite's rowid
  // and has no automatic index; a VARCHAR or composite key gets one. The two UNIQUE constraints of
  // item_mapping_between_fs pair ids one to one: a `local_id` occurs once, and so does a pair of
  // `quarn_id` and `quarn_item_type`, though ("x", 0) and ("x", 1) may both exist. SQLite lets
  // NULLs repeat under such a constraint.
  EXPECT_EQ(schema_of(*DBModel::db()),
            "table control_event\n"
            "  event_type VARCHAR NOT NULL pk 1\n"
            "  start_time INTEGER\n"
            "  window INTEGER\n"
            "  index (automatic) (unique, pk): event_type\n"
            "table item_mapping_between_fs\n"
            "  id INTEGER pk 1\n"
            "  local_id INTEGER\n"
            "  quarn_id VARCHAR\n"
            "  quarn_item_type INTEGER\n"
            "  index (automatic) (unique, u): local_id\n"
            "  index (automatic) (unique, u): quarn_id, quarn_item_type\n"
            "table local_item\n"
            "  local_id INTEGER NOT NULL pk 1\n"
            "  native_item_type INTEGER\n"
            "  parent_item_id INTEGER\n"
            "  name VARCHAR\n"
            "  content_created_at INTEGER\n"
            "  content_updated_at INTEGER\n"
            "  size INTEGER\n"
            "  is_deleted INTEGER\n"
            "  inode VARCHAR\n"
            "  checksum VARCHAR\n"
            "  index local_item_parent_item_id_index (non-unique, c): parent_item_id\n"
            "table persistent_state\n"
            "  key VARCHAR pk 1\n"
            "  value VARCHAR\n"
            "  index (automatic) (unique, pk): key\n"
            "table preferences\n"
            "  rowid INTEGER pk 1\n"
            "  name VARCHAR\n"
            "  value VARCHAR\n"
            "  index (automatic) (unique, u): name\n"
            "table quarn_item\n"
            "  quarn_id VARCHAR NOT NULL pk 1\n"
            "  item_type INTEGER NOT NULL pk 2\n"
            "  parent_item_id VARCHAR\n"
            "  name VARCHAR\n"
            "  owner_id VARCHAR NOT NULL\n"
            "  checksum VARCHAR\n"
            "  size INTEGER\n"
            "  is_deleted INTEGER\n"
            "  lock_id VARCHAR\n"
            "  lock_owner_id VARCHAR\n"
            "  index (automatic) (unique, pk): quarn_id, item_type\n"
            "  index quarn_item_parent_item_id_index (non-unique, c): parent_item_id\n");
}

// `QuarnMonitorStateDBModel` is opened and asked for its schema apart from `DBModel`, so the
// expected text holds none of the sync database's tables.
TEST_F(DatabaseFilesTest, MonitorStateDatabase) {
  QuarnMonitorStateDBModel::init(
      path("monitor_state.db"),
      {&OlvecStreamPositionCurrentVersion::model_class(), &QuarnEchobackModificationCurrentVersion::model_class(),
       &QuarnLockItemCurrentVersion::model_class(), &QuarnScannedItemCurrentVersion::model_class(),
       &QuarnSequenceIdCurrentVersion::model_class(), &RecentOlvecEventCacheItemCurrentVersion::model_class()});
  // The current columns are the first layout with the two lock columns at the end, which is also
  // where SQLite's ALTER TABLE puts an added column. The explicit std::string is needed because
  // two C strings cannot be joined with +.
  const std::string scanned_item_columns =
      std::string(kScannedItemVersion0Columns) + "  lock_id VARCHAR\n  lock_owner_id VARCHAR\n";
  // quarn_scanned_item and recent_olvec_item share these columns, and the latter adds
  // `cache_duration_time` after them, so a column added to only one of the two has to leave the
  // shared text. quarn_echoback_modification has an `id` key and no unique index on the rest, so
  // two rows may have the same `quarn_id`, `item_type` and `sequence_id`; its first layout,
  // checked further down, has these three as its key and allows one.
  EXPECT_EQ(schema_of(*QuarnMonitorStateDBModel::db()),
            "table lock_item\n"
            "  lock_id VARCHAR NOT NULL pk 1\n"
            "  quarn_id VARCHAR NOT NULL\n"
            "  owner_id VARCHAR NOT NULL\n"
            "  index (automatic) (unique, pk): lock_id\n"
            "  index lock_item_quarn_id_index (non-unique, c): quarn_id\n"
            "table olvec_stream_position\n"
            "  key VARCHAR pk 1\n"
            "  value VARCHAR\n"
            "  index (automatic) (unique, pk): key\n"
            "table quarn_echoback_modification\n"
            "  id INTEGER pk 1\n"
            "  quarn_id VARCHAR NOT NULL\n"
            "  item_type INTEGER NOT NULL\n"
            "  sequence_id INTEGER NOT NULL\n"
            "  updated_fields_json_blob VARCHAR NOT NULL\n"
            "table quarn_scanned_item\n" +
                scanned_item_columns +
                "  index (automatic) (unique, pk): quarn_id, item_type\n"
                "table quarn_sequence_id\n"
                "  quarn_id VARCHAR NOT NULL pk 1\n"
                "  item_type INTEGER NOT NULL pk 2\n"
                "  sequence_id INTEGER\n"
                "  index (automatic) (unique, pk): quarn_id, item_type\n"
                "table recent_olvec_item\n" +
                scanned_item_columns +
                "  cache_duration_time REAL\n"
                "  index (automatic) (unique, pk): quarn_id, item_type\n");
}

TEST_F(DatabaseFilesTest, ItemStatusDatabase) {
  ItemStatusDBModel::init(path("item_status.db"),
                          {&ItemStatusCurrentVersion::model_class(), &ItemStatusConfigurationCurrentVersion::model_class()});
  // Neither named index is unique: many paths may share a `status` or a `last_updated`, and only
  // `path` identifies a row. As a VARCHAR key without NOT NULL, `path` may be NULL as far as
  // SQLite is concerned.
  EXPECT_EQ(schema_of(*ItemStatusDBModel::db()),
            "table item_status\n"
            "  path VARCHAR pk 1\n"
            "  status INTEGER\n"
            "  reason VARCHAR\n"
            "  timestamp INTEGER\n"
            "  last_updated INTEGER\n"
            "  source_file_system VARCHAR\n"
            "  lock_owner INTEGER\n"
            "  index (automatic) (unique, pk): path\n"
            "  index item_status_last_updated_index (non-unique, c): last_updated\n"
            "  index item_status_status_index (non-unique, c): status\n"
            "table item_status_configuration\n"
            "  name VARCHAR pk 1\n"
            "  value VARCHAR\n"
            "  last_updated INTEGER\n"
            "  index (automatic) (unique, pk): name\n");
}

TEST_F(DatabaseFilesTest, LocalStateStoreDatabase) {
  LocalStateDBModel::init(path("local_state_store.db"), {&SyncEventData::model_class(), &ItemStateData::model_class(),
                                                         &FLEStreamPosition::model_class()});
  // No table here lists an index, because each primary key is a single INTEGER column. In
  // item_state_data the key is `seq_no`, the last column, and not `local_id`, so one `local_id`
  // can have many rows, each with its own `seq_no`. fle_stream_position has its only column as the
  // key. `inode` is a VARCHAR while `old_inode` in sync_event_data is an INTEGER.
  EXPECT_EQ(schema_of(*LocalStateDBModel::db()),
            "table fle_stream_position\n"
            "  value INTEGER pk 1\n"
            "table item_state_data\n"
            "  local_id INTEGER NOT NULL\n"
            "  native_item_type INTEGER\n"
            "  parent_item_id INTEGER\n"
            "  name VARCHAR\n"
            "  content_created_at INTEGER\n"
            "  content_updated_at INTEGER\n"
            "  size INTEGER\n"
            "  inode VARCHAR\n"
            "  checksum VARCHAR\n"
            "  internal_syncability VARCHAR\n"
            "  seq_no INTEGER NOT NULL pk 1\n"
            "table sync_event_data\n"
            "  seq_no INTEGER pk 1\n"
            "  sync_event_type VARCHAR\n"
            "  name_shares_same_location INTEGER\n"
            "  old_parent_id INTEGER\n"
            "  old_name VARCHAR\n"
            "  old_inode INTEGER\n"
            "  base_name VARCHAR\n"
            "  package_folder_transition VARCHAR\n");
}

TEST_F(DatabaseFilesTest, MetricsDatabaseAndItsOutgoingCopy) {
  AggregatedMetric::init(path("metrics.db"), {&AggregatedMetric::model_class()});
  OutgoingAggregatedMetric::init(path("outgoing_metrics.db"), {&OutgoingAggregatedMetric::model_class()});
  // One expected text serves both classes, so a column added to only one of the two declarations
  // breaks the test. The table name is the same in both; only the file differs.
  const std::string expected =
      "table aggregated_metrics\n"
      "  aggregation_hash VARCHAR pk 1\n"
      "  priority INTEGER\n"
      "  last_timestamp INTEGER\n"
      "  payload VARCHAR\n"
      "  count INTEGER\n"
      "  index (automatic) (unique, pk): aggregation_hash\n";
  EXPECT_EQ(schema_of(*AggregatedMetric::db()), expected);
  EXPECT_EQ(schema_of(*OutgoingAggregatedMetric::db()), expected);
}

// The layout one declaration gives a fresh file of its own.
template <typename Family>
std::string layout_in_fresh_file(const std::string& sys_path, const DBModelClass& model_class) {
  Family::init(sys_path, {&model_class});
  // Read into a string while the database is open, since `close` ends the connection that `db()`
  // gives access to.
  std::string layout = schema_of(*Family::db());
  // Lets the next call open the same family on another path; the cases below do so eight times
  // with `DBModel`, one file each.
  Family::close();
  return layout;
}

// Each old version class is compared in full, so an edit to a shared definition that alters an
// earlier layout shows up here. The tests above cover the current layouts.
TEST_F(DatabaseFilesTest, EarlierLayoutsOfEveryTable) {
  // Serves three versions: 1 and 2 have the same layout, and 3 adds only the parent index. Version
  // 0 is written out in full because its two `content_` columns sit in the middle, before
  // `checksum`. The current table goes beyond version 3 with `lock_id` and `lock_owner_id`.
  const std::string quarn_item_version1 =
      "table quarn_item\n"
      "  quarn_id VARCHAR NOT NULL pk 1\n"
      "  item_type INTEGER NOT NULL pk 2\n"
      "  parent_item_id VARCHAR\n"
      "  name VARCHAR\n"
      "  owner_id VARCHAR NOT NULL\n"
      "  checksum VARCHAR\n"
      "  size INTEGER\n"
      "  is_deleted INTEGER\n"
      "  index (automatic) (unique, pk): quarn_id, item_type\n";
  // Stops before `inode`, whose type differs: INTEGER in version 0, VARCHAR from version 1 on. The
  // second column is `item_type` in these versions and `native_item_type` in the current table.
  const std::string local_item_version0_columns =
      "table local_item\n"
      "  local_id INTEGER NOT NULL pk 1\n"
      "  item_type INTEGER\n"
      "  parent_item_id INTEGER\n"
      "  name VARCHAR\n"
      "  content_created_at INTEGER\n"
      "  content_updated_at INTEGER\n"
      "  size INTEGER\n"
      "  is_deleted INTEGER\n";
  // Kept apart from the columns because index lines follow all columns: version 3 puts `checksum`
  // between `inode` and this line.
  const std::string local_item_index = "  index local_item_parent_item_id_index (non-unique, c): parent_item_id\n";
  struct Case {
    const char* name;
    std::string layout;
    std::string expected;
  };
  // The layouts are built while this array is initialized, from top to bottom, so each file is
  // opened, read and closed before the next one opens. An exception in one of them ends the test
  // before the first comparison.
  const Case cases[] = {
      {"QuarnItemVersion0", layout_in_fresh_file<DBModel>(path("q0.db"), QuarnItemVersion0::model_class()),
       "table quarn_item\n"
       "  quarn_id VARCHAR NOT NULL pk 1\n"
       "  item_type INTEGER NOT NULL pk 2\n"
       "  parent_item_id VARCHAR\n"
       "  name VARCHAR\n"
       "  owner_id VARCHAR NOT NULL\n"
       "  content_created_at INTEGER\n"
       "  content_updated_at INTEGER\n"
       "  checksum VARCHAR\n"
       "  size INTEGER\n"
       "  is_deleted INTEGER\n"
       "  index (automatic) (unique, pk): quarn_id, item_type\n"},
      {"QuarnItemVersion1", layout_in_fresh_file<DBModel>(path("q1.db"), QuarnItemVersion1::model_class()),
       quarn_item_version1},
      {"QuarnItemVersion2", layout_in_fresh_file<DBModel>(path("q2.db"), QuarnItemVersion2::model_class()),
       quarn_item_version1},
      {"QuarnItemVersion3", layout_in_fresh_file<DBModel>(path("q3.db"), QuarnItemVersion3::model_class()),
       quarn_item_version1 + "  index quarn_item_parent_item_id_index (non-unique, c): parent_item_id\n"},
      {"LocalItemVersion0", layout_in_fresh_file<DBModel>(path("l0.db"), LocalItemVersion0::model_class()),
       local_item_version0_columns + "  inode INTEGER\n"},
      {"LocalItemVersion1", layout_in_fresh_file<DBModel>(path("l1.db"), LocalItemVersion1::model_class()),
       local_item_version0_columns + "  inode VARCHAR\n"},
      {"LocalItemVersion2", layout_in_fresh_file<DBModel>(path("l2.db"), LocalItemVersion2::model_class()),
       local_item_version0_columns + "  inode VARCHAR\n" + local_item_index},
      {"LocalItemVersion3", layout_in_fresh_file<DBModel>(path("l3.db"), LocalItemVersion3::model_class()),
       local_item_version0_columns + "  inode VARCHAR\n  checksum VARCHAR\n" + local_item_index},
      {"QuarnEchobackModificationVersion0",
       layout_in_fresh_file<QuarnMonitorStateDBModel>(path("e0.db"), QuarnEchobackModificationVersion0::model_class()),
       "table quarn_echoback_modification\n"
       "  quarn_id VARCHAR NOT NULL pk 1\n"
       "  item_type INTEGER NOT NULL pk 2\n"
       "  sequence_id INTEGER NOT NULL pk 3\n"
       "  updated_fields_json_blob VARCHAR NOT NULL\n"
       "  index (automatic) (unique, pk): quarn_id, item_type, sequence_id\n"},
      {"QuarnScannedItemVersion0",
       layout_in_fresh_file<QuarnMonitorStateDBModel>(path("s0.db"), QuarnScannedItemVersion0::model_class()),
       std::string("table quarn_scanned_item\n") + kScannedItemVersion0Columns +
           "  index (automatic) (unique, pk): quarn_id, item_type\n"},
      {"ItemStatusVersion0", layout_in_fresh_file<ItemStatusDBModel>(path("i0.db"), ItemStatusVersion0::model_class()),
       "table item_status\n"
       "  path VARCHAR pk 1\n"
       "  status INTEGER\n"
       "  reason VARCHAR\n"
       "  timestamp INTEGER\n"
       "  last_updated INTEGER\n"
       "  source_file_system VARCHAR\n"
       "  index (automatic) (unique, pk): path\n"
       "  index item_status_last_updated_index (non-unique, c): last_updated\n"
       "  index item_status_status_index (non-unique, c): status\n"},
  };
  // EXPECT goes on after a mismatch, so one run names every version whose layout differs.
  for (const Case& c : cases) EXPECT_EQ(c.layout, c.expected) << c.name;
}

}  // namespace
}  // namespace quarn
