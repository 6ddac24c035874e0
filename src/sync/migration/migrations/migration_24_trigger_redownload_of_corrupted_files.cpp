/*
 * Walks the sync folder and compares each synced file with its database rows, to find files whose
 * size is not what the cloud item says. Such an item gets a random checksum in quarn_item, so that
 * the stored value no longer agrees with the file. All lookups and updates of one walk share a
 * single transaction; the request through force_gat and the metric come after it. A failure is
 * recorded in the metric first and then passed to the handler in up().
 */
#include "sync/migration/migrations/migration_24_trigger_redownload_of_corrupted_files.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "db_model/db_model.h"
#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "sync/migration/force_gat.h"
#include "table_schemas/item.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/local_item.h"
#include "table_schemas/quarn_item.h"
#include "util/app_metric_sink.h"
#include "util/exception_utils.h"

namespace quarn {
namespace {

// Compares the whole extension with the list entries, not just the end of the name.
bool has_denied_extension(std::string_view name) {
  const std::string_view extension = path_extension(name);
  return std::find(Migration_24_TriggerRedownloadOfCorruptedFiles::DENIED_EXTENSIONS.begin(),
                   Migration_24_TriggerRedownloadOfCorruptedFiles::DENIED_EXTENSIONS.end(),
                   extension) != Migration_24_TriggerRedownloadOfCorruptedFiles::DENIED_EXTENSIONS.end();
}

// A random UUID as text, different on each call and not computed from any file content.
std::string new_random_checksum() {
  boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Gives the cloud item of a damaged file a new checksum; true when the file is damaged. A file is
// damaged when it is synced (its local_item row, mapping and quarn_item row all exist), has not
// changed locally since its last sync, and its size differs from the cloud item's.
bool mark_if_damaged(const SyncFolderItem& item) {
  const LocalNativeState& state = *item.native_state;
  const LocalNativeID native_id = state.local_native_id();
  // These tests need no database, so they come before the queries.
  if (native_id.native_item_type != kNativeItemTypeFile || has_denied_extension(state.name())) return false;

  const std::vector<LocalItemVersion4> local_items =
      LocalItemVersion4::find_all({{"inode", DBValue(native_id.inode)}, {"is_deleted", DBValue(0)}});
  if (local_items.empty()) return false;
  // Should several undeleted rows share the inode, only the first is looked at.
  const LocalItemVersion4& local_item = local_items.front();
  const DBValue local_id = local_item.get("local_id");
  const std::optional<ItemMappingBetweenFSVersion0> mapping =
      ItemMappingBetweenFSVersion0::find_unique({{"local_id", local_id}});
  if (!mapping) {
    QLOG_ERROR("no item_mapping_between_fs for local_id: {}", local_id);
    return false;
  }
  const DBValue quarn_id = mapping->get("quarn_id");
  const DBValue quarn_item_type = mapping->get("quarn_item_type");
  std::optional<QuarnItemVersion3> quarn_item;
  // The cloud item's key has two parts; if either is null there is no lookup, and the file is
  // handled like one without a cloud item.
  if (!quarn_id.is_null() && !quarn_item_type.is_null()) quarn_item = QuarnItemVersion3::find({quarn_id, quarn_item_type});
  if (!quarn_item) {
    QLOG_ERROR("no corresponding quarn_item for local_id: {}", local_id);
    return false;
  }

  // A different time means a local edit that may not be uploaded yet, so the file is left alone. A
  // null time in the row differs from every real time and has the same effect.
  if (state.content_updated_at() != local_item.get("content_updated_at").optional_int64()) return false;
  // A file of 0 bytes whose cloud item has 1200 goes on to be marked; so does one whose cloud item
  // has a null size.
  if (state.size() == quarn_item->get("size").optional_int64()) return false;
  const std::string checksum = new_random_checksum();
  QLOG_WARNING("Setting checksum to {} for {} (quarn_id={})", checksum, item.path, quarn_id);
  quarn_item->update_fields({{"checksum", DBValue(checksum)}});
  return true;
}

}  // namespace

Migration_24_TriggerRedownloadOfCorruptedFiles::Migration_24_TriggerRedownloadOfCorruptedFiles(
    WalkObserver walk_observer)
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE), {}, DBModel::family()),
      walk_observer_(std::move(walk_observer)) {}

void Migration_24_TriggerRedownloadOfCorruptedFiles::up() {
  // The message says that a failure is not retried: the error is meant to end here instead of
  // stopping the runner before the later steps.
  catch_all({.message = "Migration_24_TriggerRedownloadOfCorruptedFiles failed; it is not retried"},
            [this] { trigger_redownload(); });
}

void Migration_24_TriggerRedownloadOfCorruptedFiles::trigger_redownload() {
  const std::optional<SyncFolderToScan> folder = get_local_os_fs_to_scan();
  if (!folder) return;
  const auto start = std::chrono::steady_clock::now();
  std::optional<RestartableWalkOfQuarnSync> walk;
  // Becomes true only once the walk has been constructed. Until then the metric reports -1 for
  // both walk counts instead of reading an empty optional.
  bool walked = false;
  std::int64_t restored_items = 0;
  // Recorded also when the step fails part-way, once the database is no longer locked.
  auto record_metric = [&] {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record_app_metric({.metric_type = "MIGRATION_23",
                       .module = "migration_23",
                       .is_timer = true,
                       .key_values = {{"value", seconds},
                                      {"scanned_items", walked ? walk->item_seen_count() : -1},
                                      {"scan_restarts", walked ? walk->restarts() : -1},
                                      {"restored_items", restored_items}}});
  };
  try {
    in_one_transaction([&] {
      QuarnItemVersion3::init_class();
      LocalItemVersion4::init_class();
      ItemMappingBetweenFSVersion0::init_class();
      walk.emplace(*folder->local_os_fs);
      walked = true;
      walk->run([&](const SyncFolderItem& item) {
        // The observer sees each item before it is checked, and so before its row can change.
        if (walk_observer_) walk_observer_(*walk, item);
        if (mark_if_damaged(item)) ++restored_items;
      });
    });
  } catch (...) {
    // Records the counts reached so far, then rethrows the same exception for up() to handle.
    record_metric();
    throw;
  }
  QLOG_WARNING("{} files whose size differs from the cloud are marked to be downloaded again", restored_items);
  // Runs after the transaction has ended, and only when at least one item was marked.
  if (restored_items > 0) force_gat();
  record_metric();
}

}  // namespace quarn
