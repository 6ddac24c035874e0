// Step 18: the local_item rows of packages become folder rows.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_18_UpdateNativeItemTypeFromPackageToFolder final : public DBMigration {
 public:
  Migration_18_UpdateNativeItemTypeFromPackageToFolder();
  std::string class_name() const override { return "Migration_18_UpdateNativeItemTypeFromPackageToFolder"; }
  std::string module_name() const override { return "migration_18_update_native_item_type_from_package_to_folder"; }
  void up() override;
};

}  // namespace quarn
