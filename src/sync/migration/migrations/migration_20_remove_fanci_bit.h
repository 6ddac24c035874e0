// Step 20: clears the not-content-indexed attribute of every file of the sync folder (Windows).
// NOT BUILT YET: this step is a placeholder, and the migration runner stops before it (it and every
// later step run once it is built); its work needs the local scanners, the sync-folder preferences
// or the credential store and comes with them.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_20_RemoveFanciBit final : public PlaceholderMigration {
 public:
  std::string class_name() const override { return "Migration_20_RemoveFanciBit"; }
  std::string module_name() const override { return "migration_20_remove_fanci_bit"; }
};

}  // namespace quarn
