// Step 30: the size and content_updated_at of folder rows of local_item become 0.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_30_ZeroOutFolderFields final : public DBMigration {
 public:
  Migration_30_ZeroOutFolderFields();
  std::string class_name() const override { return "Migration_30_ZeroOutFolderFields"; }
  std::string module_name() const override { return "migration_30_zero_out_folder_fields"; }
  void up() override;
};

}  // namespace quarn
