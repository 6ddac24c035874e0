/*
 * Rebuilds the cloud-item table from its version-0 model to its version-2 model, but only when the
 * table still shows signs of the old layout.
 */
#include "sync/migration/migrations/migration_2_to_quarn_item_version2.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/quarn_item.h"

namespace quarn {

Migration_2_ToQuarnItemVersion2::Migration_2_ToQuarnItemVersion2()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"quarn_item"}, DBModel::family(), "quarn_item") {}

void Migration_2_ToQuarnItemVersion2::up() {
  // One leftover column is enough to start the rebuild: the step is skipped only when both are
  // absent.
  if (!has_column("quarn_item", "content_created_at") && !has_column("quarn_item", "content_updated_at")) {
    QLOG_INFO("quarn_item has no columns left over from version 0; nothing to migrate");
    return;
  }
  rebuild_table(QuarnItemVersion0::model_class(), QuarnItemVersion2::model_class(), /*include_if_not_exists=*/false);
}

}  // namespace quarn
