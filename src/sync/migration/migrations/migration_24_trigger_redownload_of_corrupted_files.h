// Step 24: marks synced files whose size disagrees with the cloud for download again.
// NOT BUILT YET: this step is a placeholder, and the migration runner stops before it (it and every
// later step run once it is built); its work needs the local scanners, the sync-folder preferences
// or the credential store and comes with them.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_24_TriggerRedownloadOfCorruptedFiles final : public PlaceholderMigration {
 public:
  std::string class_name() const override { return "Migration_24_TriggerRedownloadOfCorruptedFiles"; }
  std::string module_name() const override { return "migration_24_trigger_redownload_of_corrupted_files"; }
};

}  // namespace quarn
