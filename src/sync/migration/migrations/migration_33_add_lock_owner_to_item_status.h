// Step 33: adds the column lock_owner to item_status of "item_status.db".
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"
#include "table_schemas/item_status.h"

namespace quarn {

class Migration_33_AddLockOwnerToItemStatus final : public DBMigration {
 public:
  Migration_33_AddLockOwnerToItemStatus();
  std::string class_name() const override { return "Migration_33_AddLockOwnerToItemStatus"; }
  std::string module_name() const override { return "migration_33_add_lock_owner_to_item_status"; }
  void up() override;
};

}  // namespace quarn
