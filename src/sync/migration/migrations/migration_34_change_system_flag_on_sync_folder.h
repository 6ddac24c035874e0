// Step 34: writes the stored sync folder's artwork again (`Artwork::set_root_folder_artwork` with
// the artwork on), which gives the folder the read-only mark in place of the system attribute that
// earlier releases set.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_34_ChangeSystemFlagOnSyncFolder final : public Migration {
 public:
  std::string class_name() const override { return "Migration_34_ChangeSystemFlagOnSyncFolder"; }
  std::string module_name() const override { return "migration_34_change_system_flag_on_sync_folder"; }
  void up() override;
};

}  // namespace quarn
