// Step 10 (Mac only): last phase of the refresh-token move.
// On this platform it returns at once and counts as applied.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_10_RemoveBackupRefreshTokenFromKeychain final : public OtherPlatformMigration {
 public:
  std::string class_name() const override { return "Migration_10_RemoveBackupRefreshTokenFromKeychain"; }
  std::string module_name() const override { return "migration_10_remove_backup_refresh_token_from_keychain"; }
};

}  // namespace quarn
