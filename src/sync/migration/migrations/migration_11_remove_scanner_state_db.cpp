/*
 * Finds the data folder and deletes the old scanner database in it, turning every standard
 * exception into a log line so that later steps still run.
 */
#include "sync/migration/migrations/migration_11_remove_scanner_state_db.h"

#include <filesystem>
#include <optional>

#include "db_model/db_files.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {

void Migration_11_RemoveScannerStateDb::up() {
  try {
    const std::optional<std::string> folder =
        FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, false);
    // Without a data folder there is nothing to delete, and the step ends normally.
    if (!folder) return;
    remove_database_files((std::filesystem::path(*folder) / SCANNER_STATE_DB_NAME).string());
  } catch (const std::exception& error) {
    QLOG_WARNING(
        "Raised exception {} while attempting to delete old scanner_state.db.  This is not a problem and will be "
        "ignored.",
        error.what());
  }
}

}  // namespace quarn
