// Step 2: rebuilds quarn_item at its version-2 layout, dropping the columns content_created_at and
// content_updated_at left over from version 0.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_2_ToQuarnItemVersion2 final : public DBMigration {
 public:
  Migration_2_ToQuarnItemVersion2();
  std::string class_name() const override { return "Migration_2_ToQuarnItemVersion2"; }
  std::string module_name() const override { return "migration_2_to_quarn_item_version2"; }
  void up() override;
};

}  // namespace quarn
