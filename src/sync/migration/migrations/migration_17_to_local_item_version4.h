// Step 17: rebuilds local_item at its version-4 layout, in which the column item_type is called
// native_item_type.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_17_ToLocalItemVersion4 final : public DBMigration {
 public:
  Migration_17_ToLocalItemVersion4();
  std::string class_name() const override { return "Migration_17_ToLocalItemVersion4"; }
  std::string module_name() const override { return "migration_17_to_local_item_version4"; }
  void up() override;
};

}  // namespace quarn
