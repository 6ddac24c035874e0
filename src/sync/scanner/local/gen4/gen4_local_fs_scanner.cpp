#include "sync/scanner/local/gen4/gen4_local_fs_scanner.h"

#include <fmt/format.h>

#include <algorithm>

#include "conf/configuration.h"
#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "os/os_error.h"
#include "sync/adapter/local_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/core/syncability_rules.h"
#include "util/fs_errors.h"
#include "util/item_type.h"

namespace quarn {

namespace {

double configured(std::optional<double> given, std::string_view key, double fallback) {
  if (given) return *given;
  const Configuration& configuration = Configuration::get_shared_instance();
  return configuration.contains(key) ? configuration.get_double(key) : fallback;
}

bool configured_flag(std::string_view key, bool fallback) {
  const Configuration& configuration = Configuration::get_shared_instance();
  return configuration.contains(key) ? configuration.get_bool(key) : fallback;
}

// A notice of a file whose name alone makes it ignorable: it cannot become a sync event.
bool ignorable_by_name(const FolderChange& change) {
  if (change.name.empty() || change.is_folder) return false;
  FSItemAttributes attributes;
  if (change.name.starts_with('.')) attributes.insert(FSItemAttribute::HIDDEN);
  return syncability_of_local_item(change.name, ItemType::FILE, attributes).value() == ItemSyncability::IGNORABLE;
}

using ShadowParent = std::function<std::optional<NativeID>(const NativeID&)>;

std::function<bool(const LocalNativeID&, const LocalNativeID&)> holds_in(const ShadowParent& shadow_parent) {
  if (!shadow_parent) return {};
  return [shadow_parent](const LocalNativeID& child, const LocalNativeID& parent) {
    const std::optional<NativeID> held_in = shadow_parent(NativeID(child));
    return held_in && *held_in == NativeID(parent);
  };
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_below(const std::string& path, const std::string& folder) {
  return folder.empty() || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

class Gen4LocalFSScanner::ChangeHandler final : public FileSystemEventHandler {
 public:
  explicit ChangeHandler(Gen4LocalFSScanner& scanner) : scanner_(scanner) {}
  void dispatch(const std::string& changed_sys_path) override {
    scanner_.on_folder_change(FolderChange{.folder_sys_path = changed_sys_path});
  }
  void dispatch_change(const FolderChange& change) override { scanner_.on_folder_change(change); }

 private:
  Gen4LocalFSScanner& scanner_;
};

Gen4LocalFSScanner::Gen4LocalFSScanner(Gen4LocalFSScannerArguments arguments)
    : LocalFSScanner("Gen4LocalFSScanner", arguments.adapter_id, *arguments.executor_activity,
                     std::move(arguments.root_item_id), std::move(arguments.status_changed_callback)),
      local_os_fs_(*arguments.local_os_fs),
      root_sys_path_(FolderChangedEmitter::normalised_path(arguments.local_os_fs->root_sys_path())),
      shadow_root_native_id_(std::move(arguments.shadow_root_native_id)),
      full_scan_on_completed_item_(configured_flag("full_scan_on_completed_item_no_longer_in_progress.enabled", true)),
      buffer_(LocalFullScanBufferOptions{
          .local_os_fs = arguments.local_os_fs,
          .marks = arguments.marks,
          .adapter_name = get_adapter_name(arguments.adapter_id),
          .flags = &flags_,
          .shadow_path = arguments.shadow_path,
          .shadow_children = arguments.shadow_children,
          .shadow_holds_in = holds_in(arguments.shadow_parent),
          .settle_time = configured(arguments.settle_time, "local.scanner.settle_time", 0.1),
          .retry_unexpandable_nodes_timeout = configured(
              arguments.retry_unexpandable_nodes_timeout, "local_full_scan_buffer.retry_unexpandable_nodes_timeout", 60),
          .utc_clock = std::move(arguments.utc_clock),
          .before_settle_wait = std::move(arguments.before_settle_wait),
      }),
      shadow_path_(std::move(arguments.shadow_path)),
      shadow_children_(std::move(arguments.shadow_children)),
      shadow_parent_(std::move(arguments.shadow_parent)),
      item_path_(std::move(arguments.item_path)),
      unreadable_folders_(arguments.adapter_id,
                          configured(arguments.unreadable_folder_retry_interval,
                                     "local.scanner.unreadable_folder_retry_interval", 2.0),
                          arguments.clock ? std::move(arguments.clock) : std::function<double()>(monotonic_counter)),
      observer_(std::move(arguments.emitter_factory)) {
  observer_.set_name("LocalFSObserver");
  watch_root();
  observer_.start();
}

void Gen4LocalFSScanner::watch_root() {
  observer_.schedule(std::make_shared<ChangeHandler>(*this), root_sys_path_, /*recursive=*/true);
}

Gen4LocalFSScanner::~Gen4LocalFSScanner() {
  // The observer's thread calls into this object: end it first.
  observer_.unschedule_all();
  observer_.stop();
  observer_.join();
  disconnect();
}

void Gen4LocalFSScanner::start() { initiate_full_scan(FSScannerFullScanReason::STARTUP); }

void Gen4LocalFSScanner::stop() {
  QLOG_DEBUG("Received stop command");
  observer_.unschedule_all();
  LocalFSScanner::stop();
}

void Gen4LocalFSScanner::return_immediately() {
  QLOG_DEBUG("Received return immediately command");
  flags_.set_events_available();
}

void Gen4LocalFSScanner::initiate_full_scan(std::string_view reason) {
  QLOG_DEBUG("Received initiate full scan command with reason {}", reason);
  flags_.request_full_scan();
  enter_busy_state();
  record_full_scan_initiated(reason, get_adapter_name(adapter_id()));
}

std::optional<std::string> Gen4LocalFSScanner::relative_path_of(const FolderChange& change) const {
  const std::string folder = FolderChangedEmitter::normalised_path(change.folder_sys_path);
  std::string relative;
  if (folder != root_sys_path_) {
    if (!folder.starts_with(root_sys_path_ + "/")) return std::nullopt;
    relative = folder.substr(root_sys_path_.size() + 1);
  }
  if (change.name.empty()) {
    if (relative.empty()) return std::nullopt;  // the whole tree
    return relative;
  }
  return relative.empty() ? change.name : relative + "/" + change.name;
}

void Gen4LocalFSScanner::on_folder_change(const FolderChange& change) {
  if (ignorable_by_name(change)) {
    notices_ignored_.fetch_add(1);
    return;
  }
  QLOG_DEBUG("Adding to dirty queue, sys path {} with recursive {}", change.folder_sys_path, change.name.empty());
  const bool whole_tree = flags_.notice(relative_path_of(change), /*subtree=*/change.name.empty());
  enter_busy_state();
  // Most notices have their folders walked again; only one that asks for the whole tree (the sync
  // root's own, an overflow, more paths than a walk remembers) starts a full scan.
  if (whole_tree) record_full_scan_initiated(FSScannerFullScanReason::WATCHDOG_EVENT, get_adapter_name(adapter_id()));
}

void Gen4LocalFSScanner::handle_item_no_longer_in_progress(const ExecutorItemKey& item, bool completed) {
  if (full_scan_on_completed_item_ && completed) {
    // A change made while the engine wrote the item was held back: its folder is looked at again.
    QLOG_DEBUG("The change of {} ended; its folder is scanned again", to_string(item));
    flags_.notice_finished_item(item);
    enter_busy_state();
    return;
  }
  LocalFSScanner::handle_item_no_longer_in_progress(item, completed);
}

ScannedItemPtr Gen4LocalFSScanner::get_next_scanned_item(std::optional<double> timeout) {
  if (buffer_.started()) {
    ScannedItemPtr item = buffer_.next();
    if (!buffer_.started()) {
      if (buffer_.completed_scan()) {
        walk_completed_ = true;
        // A walk of part of the tree tells nothing of the refused folders it did not read.
        unreadable_folders_.after_completed_walk(buffer_.refused_folders(), /*whole_tree=*/!buffer_.partial());
      } else if (walk_request_) {
        // A disturbed walk: the next one covers this one's too, and the folders it could not read.
        const std::vector<std::string>& unread = buffer_.unread_folders_of_cut_walk();
        walk_request_->subtrees.insert(walk_request_->subtrees.end(), unread.begin(), unread.end());
        flags_.restore(*walk_request_);
      }
      walk_request_.reset();
    }
    return item;
  }
  if (walk_completed_) {
    // A walk handed out all it found, deletes included: the later stages may release what they
    // hold before the next walk starts, even when notices keep asking for walks.
    walk_completed_ = false;
    enter_idle_state();
    return nullptr;
  }
  if (held_items().has_released_items()) {
    start_walk();
    return nullptr;
  }
  if (!flags_.full_scan_required() && !flags_.events_available()) enter_idle_state();
  flags_.wait_for_events_available(unreadable_folders_.bounded_wait(timeout));
  if (unreadable_folders_.take_due_retry()) {
    QLOG_DEBUG("Walking again for the folders that could not be read");
    flags_.request_full_scan();
  }
  if (flags_.full_scan_required()) {
    start_walk();
  } else {
    flags_.clear_events_available();
  }
  return nullptr;
}

void Gen4LocalFSScanner::start_walk() {
  enter_busy_state();
  LocalWalkRequest request = flags_.clear_for_walk();  // notices from now on mark this walk as disturbed
  std::vector<ScannedItemPtr> released;
  while (ScannedItemPtr item = held_items().next()) released.push_back(std::move(item));
  std::optional<std::vector<LocalRescanFolder>> folders = folders_to_rescan(request, released);
  if (folders) {
    QLOG_DEBUG("Scanning {} folders again", folders->size());
    buffer_.start_partial(std::move(*folders));
    walk_request_ = std::move(request);
  } else {
    // A disturbed walk of the whole tree is followed by another: the notices it consumed named
    // what it was to find, and those met during it name only their own folders.
    buffer_.start();
    walk_request_ = LocalWalkRequest{.whole_tree = true};
    full_walks_started_.fetch_add(1);
  }
  walks_started_.fetch_add(1);

  ScannedItemPtr root = buffer_.next();
  auto give_up = [this]() {
    buffer_.stop();
    rewatch_root_ = true;
    flags_.request_full_scan();  // walk again once the monitor resumes
  };
  if (!root || !root->native_state()) {
    give_up();
    throw ScannerInconsistencyRootFolderMissing(
        fmt::format("The sync root {} cannot be read", local_os_fs_.root_sys_path()));
  }
  if (root->native_state()->parent_native_id()) QLOG_ERROR("First item scanned item wasn't the root item");
  const auto& root_id = std::get<LocalNativeID>(root->native_id());
  if (root_id.native_item_type == NativeItemType::PACKAGE) {
    give_up();
    throw ScannerInconsistencyRootBecamePackage();
  }
  auto give_up_replaced = [&] {
    give_up();
    throw ScannerInconsistencyRootFolderMissing(
        fmt::format("The sync root {} was replaced by another folder", local_os_fs_.root_sys_path()));
  };
  if (shadow_root_native_id_) {
    if (std::optional<NativeID> expected = shadow_root_native_id_()) {
      const auto* expected_id = std::get_if<LocalNativeID>(&*expected);
      if (expected_id != nullptr && expected_id->inode != root_id.inode) {
        QLOG_ERROR("The sync root {} is another folder (inode {}) than the one synced (inode {})",
                   local_os_fs_.root_sys_path(), root_id.inode, expected_id->inode);
        give_up_replaced();
      }
    }
  }
  // A folder removed and made again at the same path may get the same inode back: the device and
  // the birth time tell it apart.
  const std::optional<os::FileStatus> root_now = root_status();
  if (root_now && root_was_replaced(*root_now)) {
    QLOG_ERROR("The sync root {} is another folder (device {}, inode {}, birth time {}) than the one synced (device "
               "{}, inode {}, birth time {})",
               local_os_fs_.root_sys_path(), root_now->device, root_now->inode,
               root_now->birth_time ? root_now->birth_time->ticks_100ns() : 0, root_identity_->device,
               root_identity_->inode, root_identity_->birth_time ? root_identity_->birth_time->ticks_100ns() : 0);
    give_up_replaced();
  }
  if (!root_identity_ && root_now && root_now->inode == root_id.inode) root_identity_ = root_now;
  if (rewatch_root_) {
    QLOG_INFO("The sync root {} is back; watching it again", local_os_fs_.root_sys_path());
    rewatch_root_ = false;
    observer_.unschedule_all();
    try {
      watch_root();
    } catch (const FileSystemError& error) {
      QLOG_WARNING("The sync root {} cannot be watched again: {}", local_os_fs_.root_sys_path(), error.what());
      rewatch_root_ = true;
    }
  }
  // A walk of the whole tree meets every held item again; a partial walk leaves the items held
  // outside it alone.
  if (!folders) held_items().clear();
}

std::optional<std::vector<LocalRescanFolder>> Gen4LocalFSScanner::folders_to_rescan(
    LocalWalkRequest& request, const std::vector<ScannedItemPtr>& released) {
  if (request.whole_tree || rewatch_root_ || !shadow_path_ || !shadow_children_ || !shadow_parent_) return std::nullopt;
  // Every item named by path: the finished and the released ones too, so that a disturbed walk
  // puts back paths only.
  for (const ExecutorItemKey& key : request.finished_items) {
    // An item the shadow no longer has (deleted, or replaced by the written copy, whose location
    // key comes too) leaves nothing to look at: what was seen of it meanwhile is held and comes
    // back released, with its path.
    if (std::optional<std::string> path = item_path_ ? item_path_(key) : std::nullopt) {
      request.items.push_back(*path);
      request.folders.push_back(std::move(*path));
    } else {
      QLOG_DEBUG("The item of the ended change {} is not in the shadow any more", to_string(key));
    }
  }
  request.finished_items.clear();
  for (const ScannedItemPtr& item : released) {
    std::optional<std::string> path;
    if (const auto* local = dynamic_cast<const Gen4LocalScannedItem*>(item.get()); local && local->path()) {
      path = local->path();
    } else {
      path = shadow_path_(item->native_id());
    }
    if (!path) return std::nullopt;
    request.items.push_back(*path);
    request.folders.push_back(std::move(*path));
  }
  std::vector<LocalRescanFolder> folders;
  for (const std::string& path : request.items) {
    if (path.empty()) return std::nullopt;
    folders.push_back(known_folder_for(parent_of(path), false));
  }
  for (const std::string& path : request.subtrees) {
    if (path.empty()) return std::nullopt;
    folders.push_back(known_folder_for(path, true));
  }
  for (const std::string& path : request.folders) {
    if (path.empty()) return std::nullopt;
    folders.push_back(known_folder_for(path, false));
  }
  // One walk per folder; none below a folder walked with its subtree.
  std::sort(folders.begin(), folders.end(), [](const LocalRescanFolder& a, const LocalRescanFolder& b) {
    return a.path != b.path ? a.path < b.path : a.with_subtree > b.with_subtree;
  });
  std::vector<LocalRescanFolder> kept;
  for (LocalRescanFolder& folder : folders) {
    if (folder.path.empty() && folder.with_subtree) return std::nullopt;
    if (!kept.empty() && kept.back().path == folder.path) {
      // The same folder (the one walked with its subtree sorts first).
      std::vector<std::string>& read_whole = kept.back().read_whole;
      read_whole.insert(read_whole.end(), folder.read_whole.begin(), folder.read_whole.end());
      continue;
    }
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const LocalRescanFolder& other) {
      return other.with_subtree && is_below(folder.path, other.path);
    });
    if (!covered) kept.push_back(std::move(folder));
  }
  return kept;
}

LocalRescanFolder Gen4LocalFSScanner::known_folder_for(const std::string& wanted, bool subtree) const {
  std::string folder = wanted;
  bool with_subtree = subtree;
  // A folder the shadow does not know at its path (made, moved or renamed, and not yet handed
  // out) is read whole by the walk of the nearest folder it knows.
  const auto found = [&](LocalRescanFolder rescan) {
    if (rescan.path != wanted) rescan.read_whole.push_back(wanted);
    return rescan;
  };
  while (!folder.empty()) {
    try {
      const FileInfo info = local_os_fs_.extended_api().get_file_info_from_path(folder, false);
      if (info.native_id.native_item_type == NativeItemType::FOLDER &&
          shadow_path_(NativeID(info.native_id)) == folder) {
        const std::optional<NativeID> parent = shadow_parent_(NativeID(info.native_id));
        if (const auto* parent_id = parent ? std::get_if<LocalNativeID>(&*parent) : nullptr) {
          return found(LocalRescanFolder{.path = folder, .parent_native_id = *parent_id, .with_subtree = with_subtree});
        }
      }
    } catch (const FileSystemError&) {
      // Gone or unreadable: its parent tells.
    }
    folder = parent_of(folder);
    with_subtree = false;  // the parent's walk reads it whole if the shadow does not know it
  }
  return found(LocalRescanFolder{.path = "", .parent_native_id = std::nullopt, .with_subtree = with_subtree});
}

std::optional<os::FileStatus> Gen4LocalFSScanner::root_status() const {
  try {
    return os::find_file_status(local_os_fs_.root_sys_path());
  } catch (const os::OSError& error) {
    QLOG_WARNING("The sync root {} cannot be examined: {}", local_os_fs_.root_sys_path(), error.what());
    return std::nullopt;
  }
}

bool Gen4LocalFSScanner::root_was_replaced(const os::FileStatus& now) const {
  if (!root_identity_) return false;
  return now.device != root_identity_->device || now.inode != root_identity_->inode ||
         now.birth_time != root_identity_->birth_time;
}

}  // namespace quarn
