/*
 * Renames a column of local_item by rebuilding the table from its version-3 model to its version-4
 * model.
 */
#include "sync/migration/migrations/migration_17_to_local_item_version4.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {

Migration_17_ToLocalItemVersion4::Migration_17_ToLocalItemVersion4()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"local_item"}, DBModel::family(), "local_item") {}

void Migration_17_ToLocalItemVersion4::up() {
  // Rebuilds only when the old column is there and the new one is not.
  if (!has_column("local_item", "item_type") || has_column("local_item", "native_item_type")) {
    QLOG_INFO("local_item already has the column native_item_type; nothing to migrate");
    return;
  }
  // The pair names the old column first, then the new one that receives its values.
  rebuild_table(LocalItemVersion3::model_class(), LocalItemVersion4::model_class(), /*include_if_not_exists=*/true,
                {{"item_type", "native_item_type"}});
}

}  // namespace quarn
