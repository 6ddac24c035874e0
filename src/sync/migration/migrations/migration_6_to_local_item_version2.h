// Step 6: creates the parent_item_id index of local_item (its version-2 layout).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_6_ToLocalItemVersion2 final : public DBMigration {
 public:
  Migration_6_ToLocalItemVersion2();
  std::string class_name() const override { return "Migration_6_ToLocalItemVersion2"; }
  std::string module_name() const override { return "migration_6_to_local_item_version2"; }
  void up() override;
};

}  // namespace quarn
