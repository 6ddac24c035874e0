// Step 1: rebuilds local_item at its version-1 layout, which stores the file id (inode) as decimal text;
// ids that version 0 stored as negative numbers become the ids above 2^63 - 1 they stand for.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_1_ToLocalItemVersion1 final : public DBMigration {
 public:
  Migration_1_ToLocalItemVersion1();
  std::string class_name() const override { return "Migration_1_ToLocalItemVersion1"; }
  std::string module_name() const override { return "migration_1_to_local_item_version1"; }
  void up() override;
};

}  // namespace quarn
