// Step 35: stores the creation time of the stored sync folder (whole seconds since 1970-01-01 UTC,
// the file system's birth time) as `SYNC_DIRECTORY_CREATION_TIME`. An operating-system error, or a
// file system that keeps no creation time, is logged and stores nothing.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_35_PopulateCreationTimeForSyncRootFolder final : public Migration {
 public:
  std::string class_name() const override { return "Migration_35_PopulateCreationTimeForSyncRootFolder"; }
  std::string module_name() const override { return "migration_35_populate_creation_time_for_sync_root_folder"; }
  void up() override;
};

}  // namespace quarn
