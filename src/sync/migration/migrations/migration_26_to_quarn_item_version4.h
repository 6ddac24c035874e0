// Step 26: adds the lock columns lock_id and lock_owner_id to quarn_item (its version-4 layout).
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/migration/migration.h"

namespace quarn {

// The lock columns of the cloud-item tables, in the order they are added.
inline const std::vector<std::pair<std::string_view, std::string_view>> kLockColumns = {
    {"lock_id", "'VARCHAR'"},
    {"lock_owner_id", "'VARCHAR'"},
};

class Migration_26_ToQuarnItemVersion4 final : public DBMigration {
 public:
  Migration_26_ToQuarnItemVersion4();
  std::string class_name() const override { return "Migration_26_ToQuarnItemVersion4"; }
  std::string module_name() const override { return "migration_26_to_quarn_item_version4"; }
  void up() override;
};

}  // namespace quarn
