// Step 15: adds the checksum column to local_item (its version-3 layout).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_15_ToLocalItemVersion3 final : public DBMigration {
 public:
  Migration_15_ToLocalItemVersion3();
  std::string class_name() const override { return "Migration_15_ToLocalItemVersion3"; }
  std::string module_name() const override { return "migration_15_to_local_item_version3"; }
  void up() override;
};

}  // namespace quarn
