/*
 * Leaves all its work to the initialisation of the version-2 model of the local-item table,
 * wrapped in one transaction; up() itself reads and rewrites no rows.
 */
#include "sync/migration/migrations/migration_6_to_local_item_version2.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/local_item.h"

namespace quarn {

Migration_6_ToLocalItemVersion2::Migration_6_ToLocalItemVersion2()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"local_item"}, DBModel::family()) {}

void Migration_6_ToLocalItemVersion2::up() {
  in_one_transaction([] { LocalItemVersion2::init_class(); });
}

}  // namespace quarn
