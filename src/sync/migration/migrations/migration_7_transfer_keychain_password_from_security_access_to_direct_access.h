// Step 7 (Mac only): first phase of moving the refresh token to a keychain item the client reads directly.
// On this platform it returns at once and counts as applied.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_7_TransferKeychainPasswordFromSecurityAccessToDirectAccess final : public OtherPlatformMigration {
 public:
  std::string class_name() const override { return "Migration_7_TransferKeychainPasswordFromSecurityAccessToDirectAccess"; }
  std::string module_name() const override { return "migration_7_transfer_keychain_password_from_security_access_to_direct_access"; }
};

}  // namespace quarn
