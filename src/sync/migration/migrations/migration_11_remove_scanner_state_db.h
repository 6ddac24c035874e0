// Step 11: deletes the former cloud-monitor database "scanner_state.db" (with the side files SQLite
// keeps beside it) from the application's data folder, which is not created when it is missing.
// Any error is logged and the step still counts as applied: nothing reads the file any more.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>
#include <string_view>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_11_RemoveScannerStateDb final : public Migration {
 public:
  static constexpr std::string_view SCANNER_STATE_DB_NAME = "scanner_state.db";

  std::string class_name() const override { return "Migration_11_RemoveScannerStateDb"; }
  std::string module_name() const override { return "migration_11_remove_scanner_state_db"; }
  void up() override;
};

}  // namespace quarn
