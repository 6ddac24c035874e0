// Step 8 (Mac only): second phase of the refresh-token move.
// On this platform it returns at once and counts as applied.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_8_DeleteAllRefreshTokensWrittenViaSecurity final : public OtherPlatformMigration {
 public:
  std::string class_name() const override { return "Migration_8_DeleteAllRefreshTokensWrittenViaSecurity"; }
  std::string module_name() const override { return "migration_8_delete_all_refresh_tokens_written_via_security"; }
};

}  // namespace quarn
