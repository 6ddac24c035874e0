/*
 * Brings the cloud-item table to version 3 by initialising that version's model in one
 * transaction; the index comes from the model's definition, not from SQL written here.
 */
#include "sync/migration/migrations/migration_5_to_quarn_item_version3.h"

#include "db_model/db_model.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/quarn_item.h"

namespace quarn {

Migration_5_ToQuarnItemVersion3::Migration_5_ToQuarnItemVersion3()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {"quarn_item"}, DBModel::family()) {}

void Migration_5_ToQuarnItemVersion3::up() {
  in_one_transaction([] { QuarnItemVersion3::init_class(); });
}

}  // namespace quarn
