// Step 19: corrects the letter case of the stored sync-folder path.
// NOT BUILT YET: this step is a placeholder, and the migration runner stops before it (it and every
// later step run once it is built); its work needs the local scanners, the sync-folder preferences
// or the credential store and comes with them.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_19_FileSystemCaseForQuarnSyncFolderSysPath final : public PlaceholderMigration {
 public:
  std::string class_name() const override { return "Migration_19_FileSystemCaseForQuarnSyncFolderSysPath"; }
  std::string module_name() const override { return "migration_19_file_system_case_for_quarn_sync_folder_sys_path"; }
};

}  // namespace quarn
