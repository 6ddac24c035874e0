/*
 * Runs the status and metric models against real database files and reads their rows back.
 * Constructing a model object from a field list inserts its row, so a test writes by constructing
 * and then checks through find, find_all or count. A model must be bound to a file with init
 * before it is used, and related models can share that binding.
 */
#include "table_schemas/item_status.h"

#include <gtest/gtest.h>

#include "support/db_test_support.h"
#include "table_schemas/aggregated_metric.h"

namespace quarn {
namespace {

using ItemStatusTest = test_support::DBTest;

TEST_F(ItemStatusTest, RowsShareTheFamilyConnectionAndTheConfigurationHasItsOwn) {
  const std::string sys_path = path("item_status.db");
  test_support::ScopedDBFileLocation location(DBFileKind::ITEM_STATUS_DATABASE_FILE, sys_path);
  ItemStatus::init(sys_path, {&ItemStatus::model_class()});
  ItemStatusConfiguration::init(sys_path, {&ItemStatusConfiguration::model_class()});
  EXPECT_NE(ItemStatus::db(), ItemStatusConfiguration::db());
  // The base class and the version 0 model were never initialized here, yet return the same
  // connection, because it belongs to the family.
  EXPECT_EQ(ItemStatus::db(), ItemStatusDBModel::db());
  EXPECT_EQ(ItemStatusVersion0::db(), ItemStatusDBModel::db());

  // Each connection writes inside its own transaction, so that neither keeps the file's write lock.
  const ItemStatus status = ItemStatus::transaction([] {
    return ItemStatus({{"path", "/s/a"}, {"status", kItemSyncStatusProblem}, {"reason", "R"}, {"timestamp", 5},
                       {"last_updated", 6}, {"source_file_system", "LOCAL"}, {"lock_owner", 0}});
  });
  // This insert goes to the same file through the second connection, so the transaction above must
  // have ended first.
  const ItemStatusConfiguration setting = ItemStatusConfiguration::transaction(
      [] { return ItemStatusConfiguration({{"name", "sync_root_sys_path"}, {"value", "/s"}, {"last_updated", 0}}); });
  EXPECT_EQ(ItemStatusConfiguration::find("sync_root_sys_path")->value(), "/s");
  EXPECT_EQ(ItemStatus::find_all({{"status", kItemSyncStatusProblem}}).size(), 1u);
  EXPECT_EQ(status.to_string(), "/s/a, status=2, last_updated=6, reason=R, source_file_system=LOCAL, timestamp=5, lock_owner=0");
  EXPECT_EQ(setting.to_string(), "sync_root_sys_path = /s, last_update=0");
}

TEST_F(ItemStatusTest, LiveAndOutgoingMetricsAreTheSameRowOnTwoFiles) {
  AggregatedMetric::init(path("metrics.db"), {&AggregatedMetric::model_class()});
  OutgoingAggregatedMetric::init(path("outgoing_metrics.db"), {&OutgoingAggregatedMetric::model_class()});
  const AggregatedMetric live({{"aggregation_hash", "h"}, {"priority", 1}, {"last_timestamp", 2}, {"payload", "{}"},
                               {"count", 3}});
  // The live row went into metrics.db only. A binding shared by the two models would give 1 here.
  EXPECT_EQ(OutgoingAggregatedMetric::count(), 0);
  // metric_count() reads the row's "count" column, while the static count() above counts rows.
  EXPECT_EQ(AggregatedMetric::find("h")->metric_count(), 3);
  EXPECT_EQ(*AggregatedMetric::find("h"), live);
  EXPECT_EQ(live.to_string(),
            "AggregatedMetric. Fields:: aggregation_hash:h, priority:1, last_timestamp:2, payload:{}, count:3,");
}

}  // namespace
}  // namespace quarn
