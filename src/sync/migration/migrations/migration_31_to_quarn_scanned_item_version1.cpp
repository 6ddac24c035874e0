/*
 * Adds the lock columns to a table kept in the monitor-state database, which is why the
 * constructor names another file and model family than the cloud-item steps do.
 */
#include "sync/migration/migrations/migration_31_to_quarn_scanned_item_version1.h"

#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "sync/migration/migrations/migration_26_to_quarn_item_version4.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

Migration_31_ToQuarnScannedItemVersion1::Migration_31_ToQuarnScannedItemVersion1()
    : DBMigration(FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE), {"quarn_scanned_item"}, QuarnMonitorStateDBModel::family()) {}

void Migration_31_ToQuarnScannedItemVersion1::up() {
  // The column list is shared with step 26, so editing it changes both.
  in_one_transaction([this] { add_columns_if_missing("quarn_scanned_item", kLockColumns); });
}

}  // namespace quarn
