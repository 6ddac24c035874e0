// Step 20: clears the not-content-indexed attribute of every file below the stored sync folder, so
// that the system's search indexes their content again. A file that fails is logged and skipped; a
// failing walk is logged and ends the step; neither stops the migrations.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_20_RemoveFanciBit final : public Migration {
 public:
  std::string class_name() const override { return "Migration_20_RemoveFanciBit"; }
  std::string module_name() const override { return "migration_20_remove_fanci_bit"; }
  void up() override;
};

}  // namespace quarn
