/*
 * Clears two fields of the folder rows with a single UPDATE, run in one transaction after the
 * version-4 model has been initialised.
 */
#include "sync/migration/migrations/migration_30_zero_out_folder_fields.h"

#include <fmt/format.h>

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {

Migration_30_ZeroOutFolderFields::Migration_30_ZeroOutFolderFields()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"local_item"}, DBModel::family()) {}

void Migration_30_ZeroOutFolderFields::up() {
  in_one_transaction([this] {
    LocalItemVersion4::init_class();
    // Rows of other item types keep their values, and a second run would give the same result.
    database()->update(
        fmt::format("UPDATE local_item SET size=0, content_updated_at=0 WHERE native_item_type={}", kNativeItemTypeFolder));
  });
}

}  // namespace quarn
