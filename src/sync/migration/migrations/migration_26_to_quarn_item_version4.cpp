/*
 * Adds two columns to the cloud-item table of the main database in one transaction, so that a
 * failure cannot leave just one of them behind.
 */
#include "sync/migration/migrations/migration_26_to_quarn_item_version4.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/quarn_item.h"

namespace quarn {

Migration_26_ToQuarnItemVersion4::Migration_26_ToQuarnItemVersion4()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"quarn_item"}, DBModel::family()) {}

void Migration_26_ToQuarnItemVersion4::up() {
  in_one_transaction([this] {
    QuarnItemVersion4::init_class();
    // A column the table already has is skipped.
    add_columns_if_missing("quarn_item", kLockColumns);
  });
}

}  // namespace quarn
