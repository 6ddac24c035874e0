// Closes every table family of the program (each family holds its database open once opened), so a
// test or a benchmark iteration can remove the data folder and start again with none. Header only,
// without gtest: the benchmarks use it too. Call it from the thread that drives the engine, with no
// engine running.
#pragma once

#include "db_model/db_model.h"
#include "table_schemas/aggregated_metric.h"
#include "table_schemas/item_status.h"
#include "table_schemas/local_state.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn::test_support {

inline void close_all_db_families() {
  DBModel::close();
  QuarnMonitorStateDBModel::close();
  ItemStatusDBModel::close();
  ItemStatus::close();
  ItemStatusConfiguration::close();
  LocalStateDBModel::close();
  AggregatedMetric::close();
  OutgoingAggregatedMetric::close();
}

}  // namespace quarn::test_support
