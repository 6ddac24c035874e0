/*
 * Rewrites the type of package rows in local_item with one UPDATE statement, which needs the
 * column name introduced by step 17.
 */
#include "sync/migration/migrations/migration_18_update_native_item_type_from_package_to_folder.h"

#include <fmt/format.h>

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {

Migration_18_UpdateNativeItemTypeFromPackageToFolder::Migration_18_UpdateNativeItemTypeFromPackageToFolder()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"local_item"}, DBModel::family()) {}

void Migration_18_UpdateNativeItemTypeFromPackageToFolder::up() {
  in_one_transaction([this] {
    LocalItemVersion4::init_class();
    // The new type comes first, the type searched for second. Running it again finds no package
    // rows left to change.
    database()->update(fmt::format("UPDATE local_item SET native_item_type={} WHERE native_item_type={}",
                                   kNativeItemTypeFolder, kNativeItemTypePackage));
  });
}

}  // namespace quarn
