// Step 39 (Mac only): replaces package checksums of the earlier package-hash algorithm.
// On this platform it returns at once and counts as applied.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_39_UpdatePackageHashes final : public OtherPlatformMigration {
 public:
  std::string class_name() const override { return "Migration_39_UpdatePackageHashes"; }
  std::string module_name() const override { return "migration_39_update_package_hashes"; }
};

}  // namespace quarn
