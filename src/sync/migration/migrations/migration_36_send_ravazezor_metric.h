// Step 36: records how many note documents (".ravazezor" files) lie in the sync tree, as the metric
// "quarnnotes_in_sync_tree" (-1 when they could not be counted).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migrations/ravazezor_migration_mixin.h"

namespace quarn {

class Migration_36_SendRavazezorMetric final : public RavazEzorMigrationMixin {
 public:
  std::string class_name() const override { return "Migration_36_SendRavazezorMetric"; }
  std::string module_name() const override { return "migration_36_send_ravazezor_metric"; }
  void up() override;
};

}  // namespace quarn
