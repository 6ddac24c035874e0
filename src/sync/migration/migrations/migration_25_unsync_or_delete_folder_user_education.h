// Step 25: turns on the explanation of deleting or unsyncing a folder
// (`SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION`).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_25_UnsyncOrDeleteFolderUserEducation final : public Migration {
 public:
  std::string class_name() const override { return "Migration_25_UnsyncOrDeleteFolderUserEducation"; }
  std::string module_name() const override { return "migration_25_unsync_or_delete_folder_user_education"; }
  void up() override;
};

}  // namespace quarn
