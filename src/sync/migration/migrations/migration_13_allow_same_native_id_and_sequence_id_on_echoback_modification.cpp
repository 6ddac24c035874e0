/*
 * Rebuilds the echo table from its version-0 model to its version-1 model, unless the table
 * already has the new key column.
 */
#include "sync/migration/migrations/migration_13_allow_same_native_id_and_sequence_id_on_echoback_modification.h"

#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification::Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification()
    : DBMigration(FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE), {"quarn_echoback_modification"}, QuarnMonitorStateDBModel::family(), "quarn_echoback_modification") {}

void Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification::up() {
  // The id column marks the new layout. The check also covers a start that ended after the rebuild
  // but before the step's number was written.
  if (has_column("quarn_echoback_modification", "id")) {
    QLOG_INFO("quarn_echoback_modification already has a row id; nothing to migrate");
    return;
  }
  rebuild_table(QuarnEchobackModificationVersion0::model_class(), QuarnEchobackModificationVersion1::model_class());
}

}  // namespace quarn
