/*
 * Finds the stored sync folder and walks its tree, with a repeat for as long as a watcher sees
 * changes. A walk starts the watcher first, clears the shared flag, makes one pass and then reads
 * the flag after a settling time: a clear flag ends the walk, a set one starts another pass. Scan
 * errors cost just the item or folder concerned, while errors of the caller's handler end the
 * walk. File ids collected over the passes keep an item from being handed out twice.
 */
#include "sync/migration/sync_folder_walk.h"

#include <unordered_set>

#include "conf/configuration.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "os/file_status.h"
#include "platform/local_fs_observer/local_fs_observer.h"
#include "sync/adapter/folder_scan.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/preferences_manager.h"
#include "util/fs_errors.h"

namespace quarn {
namespace {

// Sets the walk's flag on any change the watcher reports (on the watcher's thread).
class ChangeFlagHandler final : public FileSystemEventHandler {
 public:
  explicit ChangeFlagHandler(std::shared_ptr<std::atomic<bool>> changed) : changed_(std::move(changed)) {}
  void dispatch(const std::string& /*changed_sys_path*/) override { changed_->store(true); }

 private:
  // Owned jointly with the walk object, so the flag lives as long as either of them still holds
  // it.
  std::shared_ptr<std::atomic<bool>> changed_;
};

// The watcher of one run: started on construction, stopped and joined on destruction.
class SyncDirObserver {
 public:
  SyncDirObserver(const std::string& root_sys_path, std::shared_ptr<std::atomic<bool>> changed) {
    observer_.set_name("SyncDirObserver");
    observer_.set_daemon(true);
    observer_.schedule(std::make_shared<ChangeFlagHandler>(std::move(changed)), root_sys_path, true);
    observer_.start();
  }
  ~SyncDirObserver() {
    observer_.stop();
    if (!observer_.join()) QLOG_WARNING("The thread {} did not end in time", observer_.name());
  }
  SyncDirObserver(const SyncDirObserver&) = delete;
  SyncDirObserver& operator=(const SyncDirObserver&) = delete;

 private:
  LocalFSObserver observer_;
};

std::string tree_node_text(const std::optional<TreeNode>& node) {
  if (!node) return "None";
  return fmt::format("TreeNode(parent_path={}, name={})", node->parent_path.value_or("None"), node->name);
}

}  // namespace

std::optional<SyncFolderToScan> get_local_os_fs_to_scan() {
  const std::optional<std::string> sys_path = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
  if (!sys_path || sys_path->empty()) {
    QLOG_INFO("No sync folder is stored: there is nothing to scan");
    return std::nullopt;
  }
  const std::optional<std::uint64_t> stored_inode = get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).uint64();
  const std::optional<os::FileStatus> status = os::find_file_status(*sys_path);
  // The path alone proves nothing: a folder that was deleted and made again at the same place
  // normally has another inode, say 57 where 41 is stored, and is refused. A missing stored inode
  // is refused too, since there is nothing to compare with.
  if (!status || !stored_inode || status->inode != *stored_inode) {
    QLOG_INFO("The folder at {} is not the sync folder that was synced (file id {}, stored {}): there is nothing to scan",
              *sys_path, status ? std::to_string(status->inode) : std::string("None"),
              stored_inode ? std::to_string(*stored_inode) : std::string("None"));
    return std::nullopt;
  }
  return SyncFolderToScan{std::make_shared<const LocalOSFS>(*sys_path), *sys_path};
}

void walk_local_tree(const LocalOSFS& local_os_fs, const SyncFolderItemHandler& handler) {
  FolderScan scan("", std::nullopt, std::nullopt, local_os_fs);
  const LocalNativeStateBuilder builder(local_os_fs);
  for (;;) {
    std::optional<SyncFolderItem> item;
    try {
      std::optional<FolderScanEntry> entry = scan.next();
      if (!entry) return;
      item = SyncFolderItem{entry->path,
                            builder.native_state_from_file_info(entry->file_info, entry->path, entry->parent_native_id)};
    } catch (const FSResourceNotFoundError& error) {
      QLOG_INFO("{} was not found while its tree node was expanded; it is treated as if it never existed: {}",
                tree_node_text(scan.last_tree_node()), error.what());
    } catch (const FileSystemError& error) {
      QLOG_INFO("Error in expanding tree node {}: {}", tree_node_text(scan.last_tree_node()), error.what());
    } catch (const InvalidNativeID& error) {
      QLOG_INFO("Error in expanding tree node {}: {}", tree_node_text(scan.last_tree_node()), error.what());
    }
    // Called outside the try block, so a file-system error thrown by the handler reaches the
    // caller and is not logged as a scan error. After a caught error the item is empty and the
    // loop goes on with the next entry.
    if (item) handler(*item);
  }
}

RestartableWalkOfQuarnSync::RestartableWalkOfQuarnSync(const LocalOSFS& local_os_fs, int maximum_restarts)
    : local_os_fs_(local_os_fs), maximum_restarts_(maximum_restarts) {}

bool RestartableWalkOfQuarnSync::change_reported() const { return changed_->load(); }

void RestartableWalkOfQuarnSync::run(const SyncFolderItemHandler& handler) {
  item_seen_count_ = 0;
  restarts_ = 0;
  // Kept across passes. A file with inode 7 met as "a/x" and, after a move, as "b/x" is handed out
  // once, with the first path; two hard links to one file also count as one item.
  std::unordered_set<std::uint64_t> seen_file_ids;
  const Seconds settle_time(Configuration::get_shared_instance().get_double("local.scanner.settle_time"));
  // Built before the first pass and destroyed on each way out of this method, including an
  // exception from the handler.
  const SyncDirObserver observer(local_os_fs_.root_sys_path(), changed_);
  main_or_background_thread_sleep(WATCHER_SETTLE_TIME);
  while (restarts_ < maximum_restarts_) {
    // Cleared before the pass, not after it: a change made while the tree is being read must stay
    // visible to the check below, or the walk could end with a stale picture.
    changed_->store(false);
    walk_local_tree(local_os_fs_, [&](const SyncFolderItem& item) {
      if (!seen_file_ids.insert(item.native_state->local_native_id().inode).second) return;
      ++item_seen_count_;
      handler(item);
    });
    main_or_background_thread_sleep(settle_time);
    if (!changed_->load()) return;
    ++restarts_;
    QLOG_INFO("The sync folder changed during the walk; walking it again (restart {})", restarts_);
  }
  QLOG_WARNING("The sync folder kept changing: the walk ends after {} restarts", restarts_);
}

}  // namespace quarn
