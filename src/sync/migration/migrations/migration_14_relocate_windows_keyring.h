// Step 14: moved the encrypted credential file from the credential library's own default place to
// the client's data folder. On this platform the encrypted file has only ever had one place, the
// client's own ("credentials.enc" in the application's data folder), so there is nothing to copy:
// the step returns at once and counts as applied.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_14_RelocateWindowsKeyring final : public OtherPlatformMigration {
 public:
  std::string class_name() const override { return "Migration_14_RelocateWindowsKeyring"; }
  std::string module_name() const override { return "migration_14_relocate_windows_keyring"; }
};

}  // namespace quarn
