/*
 * Adds one column to the item-status table, which has a database file and model family of its own.
 */
#include "sync/migration/migrations/migration_33_add_lock_owner_to_item_status.h"

#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/item_status.h"

namespace quarn {

Migration_33_AddLockOwnerToItemStatus::Migration_33_AddLockOwnerToItemStatus()
    : DBMigration(FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE), {"item_status"}, ItemStatusDBModel::family()) {}

void Migration_33_AddLockOwnerToItemStatus::up() {
  // The default gives rows already in the table the value 0, as the not-null rule requires.
  in_one_transaction([this] { add_column_if_missing("item_status", "lock_owner", "'INTEGER' not null DEFAULT(0)"); });
}

}  // namespace quarn
