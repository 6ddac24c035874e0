// Step 19: corrects the letter case of the stored sync-folder path: among the paths that equal it
// without regard to case and carry the stored file id of the sync folder, the one spelled as on
// disk is stored in its place. An operating-system error is logged and ends the step.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_19_FileSystemCaseForQuarnSyncFolderSysPath final : public Migration {
 public:
  std::string class_name() const override { return "Migration_19_FileSystemCaseForQuarnSyncFolderSysPath"; }
  std::string module_name() const override { return "migration_19_file_system_case_for_quarn_sync_folder_sys_path"; }
  void up() override;
};

}  // namespace quarn
