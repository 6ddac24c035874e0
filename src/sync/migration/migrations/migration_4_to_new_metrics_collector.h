// Step 4: deletes what the former telemetry store left in the telemetry folder: its stored metrics
// files ("*.dump") and its pending-metrics folders ("tmp-*", with their content). The folder is not
// created when it is missing. Any error is logged and the step still counts as applied: the files
// only take space.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_4_ToNewMetricsCollector final : public Migration {
 public:
  std::string class_name() const override { return "Migration_4_ToNewMetricsCollector"; }
  std::string module_name() const override { return "migration_4_to_new_metrics_collector"; }
  void up() override;
};

}  // namespace quarn
