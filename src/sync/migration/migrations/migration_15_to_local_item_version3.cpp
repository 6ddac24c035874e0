/*
 * Adds one column to local_item inside a single transaction, and can be repeated because a column
 * already present is left alone.
 */
#include "sync/migration/migrations/migration_15_to_local_item_version3.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {

Migration_15_ToLocalItemVersion3::Migration_15_ToLocalItemVersion3()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"local_item"}, DBModel::family()) {}

void Migration_15_ToLocalItemVersion3::up() {
  in_one_transaction([this] {
    LocalItemVersion3::init_class();
    // The inner quotes are part of the type text passed on.
    add_column_if_missing("local_item", "checksum", "'VARCHAR'");
  });
}

}  // namespace quarn
