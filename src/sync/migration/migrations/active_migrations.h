// The migration steps of this release: 1 to 20, 24, 25, 26 and 30 to 40 (21 to 23 and 27 to 29 do
// not exist), in increasing number order. Stateless; the application hands them to the migration
// runner.
#pragma once

#include <vector>

#include "sync/migration/migration.h"

namespace quarn {

std::vector<MigrationFactory> active_migrations();

}  // namespace quarn
