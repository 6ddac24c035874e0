/*
 * Adds the lock columns to the cloud-item table, after a check made outside the transaction that
 * ends the step early when there is nothing to add.
 */
#include "sync/migration/migrations/migration_32_add_lock_columnsto_quarn_items_again.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "sync/migration/migrations/migration_26_to_quarn_item_version4.h"

namespace quarn {

Migration_32_AddLockColumnstoQuarnItemsAgain::Migration_32_AddLockColumnstoQuarnItemsAgain()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"quarn_item"}, DBModel::family()) {}

void Migration_32_AddLockColumnstoQuarnItemsAgain::up() {
  // lock_id stands for the pair here, because step 26 adds both columns in one transaction.
  if (has_column("quarn_item", "lock_id")) {
    QLOG_INFO("quarn_item already has the lock columns; nothing to migrate");
    return;
  }
  in_one_transaction([this] { add_columns_if_missing("quarn_item", kLockColumns); });
}

}  // namespace quarn
