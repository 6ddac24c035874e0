/*
 * Forces the listing for a positive count only, so the -1 of a failed count does nothing.
 */
#include "sync/migration/migrations/migration_38_enable_ravazezors.h"

#include "sync/migration/force_gat.h"

namespace quarn {

void Migration_38_EnableRavazezors::up() {
  if (count_ravazezors() > 0) force_gat();
}

}  // namespace quarn
