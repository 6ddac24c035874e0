// The common part of steps 36 and 38: a step on "item_status.db" (which needs the table item_status)
// that counts the note documents (".ravazezor" files) the icon-status table knows in the sync tree.
//
// Run by the migration runner on the main thread at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class RavazEzorMigrationMixin : public DBMigration {
 public:
  RavazEzorMigrationMixin();

 protected:
  // The number of item_status rows whose path ends in ".ravazezor"; -1 when counting fails.
  std::int64_t count_ravazezors();
};

}  // namespace quarn
