// Step 25: turns on the explanation of deleting or unsyncing a folder.
// NOT BUILT YET: this step is a placeholder, and the migration runner stops before it (it and every
// later step run once it is built); its work needs the local scanners, the sync-folder preferences
// or the credential store and comes with them.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_25_UnsyncOrDeleteFolderUserEducation final : public PlaceholderMigration {
 public:
  std::string class_name() const override { return "Migration_25_UnsyncOrDeleteFolderUserEducation"; }
  std::string module_name() const override { return "migration_25_unsync_or_delete_folder_user_education"; }
};

}  // namespace quarn
