/*
 * Describes the item status and configuration tables, each in a family of its own, and publishes
 * the sync root path in two places: a configuration row and a text file. set_root_path chooses the
 * file, opens the database and writes both; stop_icon_display writes again through the same
 * helper; reset_shared_instance forgets the file and closes the database. One mutex covers each of
 * these operations from start to end.
 */
#include "table_schemas/item_status.h"

#include <fmt/format.h>

#include <mutex>

#include "log/log.h"
#include "os/private_file.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {

DBModelFamily& ItemStatusDBModel::family() {
  static DBModelFamily family("ItemStatusDBModel");
  return family;
}

const DBModelClass& ItemStatus::model_class() {
  static const DBModelClass model_class("ItemStatus", ItemStatusCurrentVersion::table_model(),
                                        ItemStatusDBModel::family());
  return model_class;
}

std::string ItemStatus::to_string() const {
  return fmt::format("{}, status={}, last_updated={}, reason={}, source_file_system={}, timestamp={}, lock_owner={}",
                     text_of("path"), text_of("status"), text_of("last_updated"), text_of("reason"),
                     text_of("source_file_system"), text_of("timestamp"), text_of("lock_owner"));
}

const DBModelClass& ItemStatusConfiguration::model_class() {
  static DBModelFamily family("ItemStatusConfiguration");
  static const DBModelClass model_class("ItemStatusConfiguration", ItemStatusConfigurationCurrentVersion::table_model(),
                                        family);
  return model_class;
}

namespace {

struct SyncRootFile {
  std::mutex mutex;  // guards sys_path; held across each whole update of the row and the file
  std::optional<std::string> sys_path;
};

SyncRootFile& sync_root_file() {
  static SyncRootFile file;
  return file;
}

// The row and the text file for the root path `root` (the caller holds the file's mutex).
void set_sync_root_data(const std::optional<std::string>& file_sys_path, const std::string& root) {
  // Lookup and write share a transaction, so the counter is raised from the value that was read.
  ItemStatusConfiguration::transaction([&] {
    const std::string name(ItemStatusConfiguration::kSyncRootSysPathName);
    if (std::optional<ItemStatusConfiguration> row = ItemStatusConfiguration::find(name)) {
      // The counter moves only with the value: "/a" at 4 becomes "/b" at 5, and setting "/b" again
      // leaves 5. A new row starts at 0.
      if (row->value() != root) {
        row->update_fields({{"value", root}, {"last_updated", row->last_updated().value_or(0) + 1}});
      }
    } else {
      ItemStatusConfiguration({{"name", name}, {"value", root}, {"last_updated", 0}});
    }
  });
  // No path is held before set_root_path or after a reset; the file is then skipped.
  if (!file_sys_path) return;
  QLOG_DEBUG("write sync root to file");
  try {
    os::write_private_file(*file_sys_path, root);
  } catch (const std::exception& error) {
    // A failed file write is only logged, and the row keeps its new value.
    QLOG_ERROR("Error writing sync root sys path to file: {}.", error);
  }
}

}  // namespace

void ItemStatusConfiguration::set_root_path(const std::string& icon_db_sys_path, const std::string& sync_root_sys_path,
                                            const std::optional<std::string>& sync_root_file_sys_path) {
  SyncRootFile& file = sync_root_file();
  std::lock_guard lock(file.mutex);
  file.sys_path = sync_root_file_sys_path
                      ? *sync_root_file_sys_path
                      : FileManager::get_file_sys_path(FileType::SYNC_ROOT_SYS_PATH_FILE);
  // Must precede the update below, which already runs a transaction on this database.
  init(icon_db_sys_path, {&model_class()});
  set_sync_root_data(file.sys_path, sync_root_sys_path);
}

void ItemStatusConfiguration::stop_icon_display() {
  SyncRootFile& file = sync_root_file();
  std::lock_guard lock(file.mutex);
  set_sync_root_data(file.sys_path, "");
}

void ItemStatusConfiguration::reset_shared_instance() {
  SyncRootFile& file = sync_root_file();
  // Taking the mutex keeps the database from being closed halfway through an update.
  std::lock_guard lock(file.mutex);
  file.sys_path.reset();
  close();
}

std::string ItemStatusConfiguration::to_string() const {
  return fmt::format("{} = {}, last_update={}", text_of("name"), text_of("value"), text_of("last_updated"));
}

}  // namespace quarn
