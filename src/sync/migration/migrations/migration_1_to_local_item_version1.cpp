/*
 * Converts local_item from its version-0 model to version 1, deciding by the declared type of the
 * inode column whether there is work left.
 */
#include "sync/migration/migrations/migration_1_to_local_item_version1.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {

Migration_1_ToLocalItemVersion1::Migration_1_ToLocalItemVersion1()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"local_item"}, DBModel::family(), "local_item") {}

void Migration_1_ToLocalItemVersion1::up() {
  // Any answer other than INTEGER ends the step without touching the table.
  if (column_type("local_item", "inode") != "INTEGER") {
    QLOG_INFO("local_item already stores the inode as text; nothing to migrate");
    return;
  }
  rebuild_table(LocalItemVersion0::model_class(), LocalItemVersion1::model_class());
}

}  // namespace quarn
