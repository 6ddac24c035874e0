// Step 5: creates the parent_item_id index of quarn_item (its version-3 layout).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_5_ToQuarnItemVersion3 final : public DBMigration {
 public:
  Migration_5_ToQuarnItemVersion3();
  std::string class_name() const override { return "Migration_5_ToQuarnItemVersion3"; }
  std::string module_name() const override { return "migration_5_to_quarn_item_version3"; }
  void up() override;
};

}  // namespace quarn
