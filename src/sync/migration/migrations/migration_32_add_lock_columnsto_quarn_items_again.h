// Step 32: adds the lock columns to quarn_item in files where step 26 did not take effect; a file
// that has them is left alone.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_32_AddLockColumnstoQuarnItemsAgain final : public DBMigration {
 public:
  Migration_32_AddLockColumnstoQuarnItemsAgain();
  std::string class_name() const override { return "Migration_32_AddLockColumnstoQuarnItemsAgain"; }
  std::string module_name() const override { return "migration_32_add_lock_columnsto_quarn_items_again"; }
  void up() override;
};

}  // namespace quarn
