// Step 9 (Mac only): third phase of the refresh-token move.
// On this platform it returns at once and counts as applied.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_9_RestoreRefreshTokenFromDirectlyWrittenBackup final : public OtherPlatformMigration {
 public:
  std::string class_name() const override { return "Migration_9_RestoreRefreshTokenFromDirectlyWrittenBackup"; }
  std::string module_name() const override { return "migration_9_restore_refresh_token_from_directly_written_backup"; }
};

}  // namespace quarn
