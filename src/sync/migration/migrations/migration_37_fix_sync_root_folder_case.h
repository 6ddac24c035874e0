// Step 37: corrects the letter case of the stored sync-folder path again, when the stored folder
// exists: the path as the file system stores it (`path_utils::get_case_correct_sys_path`) replaces
// it when that path exists and differs. Errors are logged; none stops the migrations.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_37_FixSyncRootFolderCase final : public Migration {
 public:
  std::string class_name() const override { return "Migration_37_FixSyncRootFolderCase"; }
  std::string module_name() const override { return "migration_37_fix_sync_root_folder_case"; }
  void up() override;
};

}  // namespace quarn
