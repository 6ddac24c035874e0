// Step 31: adds the lock columns lock_id and lock_owner_id to quarn_scanned_item of "monitor_state.db".
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

class Migration_31_ToQuarnScannedItemVersion1 final : public DBMigration {
 public:
  Migration_31_ToQuarnScannedItemVersion1();
  std::string class_name() const override { return "Migration_31_ToQuarnScannedItemVersion1"; }
  std::string module_name() const override { return "migration_31_to_quarn_scanned_item_version1"; }
  void up() override;
};

}  // namespace quarn
