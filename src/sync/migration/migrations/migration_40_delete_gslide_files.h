// Step 40: forgets the ".gslide" and ".gslides" files of "sync.db". Their local rows, mappings and
// cloud rows are deleted, so the engine treats such files as items it has never seen (and the
// syncability rules keep them from syncing). Extensions are compared after full Unicode case folding.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>
#include <string_view>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_40_DeleteGSlideFiles final : public DBMigration {
 public:
  Migration_40_DeleteGSlideFiles();
  std::string class_name() const override { return "Migration_40_DeleteGSlideFiles"; }
  std::string module_name() const override { return "migration_40_delete_gslide_files"; }
  void up() override;
};

// True when the name's extension (from its last dot; leading dots start none), case folded, is
// ".gslide" or ".gslides".
bool has_gslide_extension(std::string_view name);

}  // namespace quarn
