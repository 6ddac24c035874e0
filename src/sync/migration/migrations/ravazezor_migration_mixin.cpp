/*
 * Binds the migration base to the database at the ITEM_STATUS_DATABASE_FILE path, with item_status
 * as its one named table, and counts matching rows with a single aggregate query inside a
 * transaction.
 */
#include "sync/migration/migrations/ravazezor_migration_mixin.h"

#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/item_status.h"

namespace quarn {

RavazEzorMigrationMixin::RavazEzorMigrationMixin()
    : DBMigration(FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE), {"item_status"},
                  ItemStatusDBModel::family()) {}

std::int64_t RavazEzorMigrationMixin::count_ravazezors() {
  try {
    const std::shared_ptr<DB> db = database();
    return db->transaction(
        [&] { return db->select_aggregate("item_status", "count(1)", "path like ?", {DBValue("%.ravazezor")}).as_int64(); });
  } catch (const std::exception& error) {
    QLOG_WARNING("Could not count the .ravazezor files in the sync tree: {}", error.what());
    // Distinct from 0, which means that the query ran and matched nothing.
    return -1;
  }
}

}  // namespace quarn
