// Step 38: forces a full cloud listing at the next start when note documents (".ravazezor" files)
// lie in the sync tree, so that the engine meets them anew.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migrations/ravazezor_migration_mixin.h"

namespace quarn {

class Migration_38_EnableRavazezors final : public RavazEzorMigrationMixin {
 public:
  std::string class_name() const override { return "Migration_38_EnableRavazezors"; }
  std::string module_name() const override { return "migration_38_enable_ravazezors"; }
  void up() override;
};

}  // namespace quarn
