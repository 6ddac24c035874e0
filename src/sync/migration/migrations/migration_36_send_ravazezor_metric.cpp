/*
 * Takes the count from the inherited counter and records it as a metric, even when it is 0 or -1.
 */
#include "sync/migration/migrations/migration_36_send_ravazezor_metric.h"

#include "util/app_metric_sink.h"

namespace quarn {

void Migration_36_SendRavazezorMetric::up() {
  record_app_metric({.metric_type = "quarnnotes_in_sync_tree",
                     .module = "migrations",
                     .key_values = {{"num_quarnnotes", count_ravazezors()}}});
}

}  // namespace quarn
