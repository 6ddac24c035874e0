#include "platform/watchdog_emitter/folder_changed_emitter.h"

#include <cerrno>
#include <deque>
#include <filesystem>

#include "log/log.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "util/fs_errors.h"

namespace quarn {

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join_relative(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The entries of a folder; an unreadable or vanished folder has none.
std::vector<os::FolderEntry> children_of(const std::string& sys_path) {
  try {
    return os::list_folder(sys_path, /*follow_link=*/false);
  } catch (const os::OSError&) {
    return {};
  }
}

}  // namespace

FolderChangedEmitter::FolderChangedEmitter(ObservedWatch watch) : FolderChangedEmitter(std::move(watch), Options{}) {}

FolderChangedEmitter::FolderChangedEmitter(ObservedWatch watch, Options options)
    : watch_(std::move(watch)), options_(std::move(options)) {
  watch_.path = normalised_path(watch_.path);
  inotify_ = options_.make_inotify ? options_.make_inotify() : std::make_unique<os::Inotify>();
  quarn_convert_os_errors("watch folder", watch_.path, [&] {
    try {
      root_wd_ = inotify_->add_watch(watch_.path, kWatchMask);
    } catch (const os::OSError& error) {
      if (error.error_number() != ENOSPC) throw;
    }
  });
  if (root_wd_ < 0) {
    watch_limit_reached(pending_reports_);
    return;
  }
  path_by_wd_[root_wd_] = "";
  wd_by_path_[""] = root_wd_;
  if (watch_.is_recursive) {
    for (const auto& child : children_of(watch_.path)) {
      if (child.is_folder) add_watches(child.name, false, pending_reports_);
    }
  }
}

std::string FolderChangedEmitter::normalised_path(const std::string& path) {
  std::string result = std::filesystem::path(path).lexically_normal().string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string FolderChangedEmitter::sys_path_of(const std::string& relative) const {
  if (relative.empty()) return watch_.path;
  return watch_.path == "/" ? "/" + relative : watch_.path + "/" + relative;
}

void FolderChangedEmitter::queue_events(std::vector<FolderChange>& reports) {
  handle_all(inotify_->read_events(), reports);
  // The kernel queues both halves of a rename before the rename returns: when the second half is
  // not queued now, the folder left the watched tree.
  while (pending_move_) {
    auto more = inotify_->read_events();
    if (more.empty()) {
      end_pending_move();
      break;
    }
    handle_all(more, reports);
  }
}

void FolderChangedEmitter::handle_all(const std::vector<os::InotifyEvent>& events, std::vector<FolderChange>& reports) {
  for (const auto& event : events) {
    if (event.mask & IN_Q_OVERFLOW) {
      // What follows came from the instance the recovery closes (its watch numbers mean nothing
      // to the new one); the walk the report asks for covers it.
      recover_from_overflow(reports);
      return;
    }
    handle(event, reports);
  }
}

void FolderChangedEmitter::recover_from_overflow(std::vector<FolderChange>& reports) {
  QLOG_WARNING("Too many changes at once under {}; reporting the whole folder", watch_.path);
  reports.push_back(FolderChange{.folder_sys_path = watch_.path});
  // Folders may have come and gone unseen: watch the tree as it is now. Removing the watches one by
  // one would queue one notification per folder and, in a tree of more folders than the kernel
  // queues, overflow the queue again for ever; closing the instance ends them all at once.
  pending_move_.reset();
  std::unique_ptr<os::Inotify> fresh;
  try {
    fresh = options_.make_inotify ? options_.make_inotify() : std::make_unique<os::Inotify>();
  } catch (const os::OSError& error) {
    QLOG_WARNING("Cannot start a new watch of {} ({}); its watches are renewed one by one", watch_.path, error.what());
  }
  if (fresh) {
    inotify_ = std::move(fresh);  // the old instance, and every watch of it, is closed here
    path_by_wd_.clear();
    wd_by_path_.clear();
    root_wd_ = -1;
  } else {
    drop_all_watches();
  }
  watch_limit_reached_ = false;
  add_watches("", false, reports);
}

void FolderChangedEmitter::end_pending_move() {
  if (!pending_move_) return;
  std::string moved = std::move(pending_move_->relative);
  pending_move_.reset();
  drop_watches(moved);
}

void FolderChangedEmitter::rename_watches(const std::string& from, const std::string& to) {
  drop_watches(to);  // a folder the move replaced
  std::vector<std::pair<std::string, int>> moved;
  if (auto exact = wd_by_path_.find(from); exact != wd_by_path_.end()) moved.emplace_back(to, exact->second);
  std::string prefix = from + "/";
  for (auto at = wd_by_path_.lower_bound(prefix); at != wd_by_path_.end() && at->first.starts_with(prefix); ++at) {
    moved.emplace_back(to + at->first.substr(from.size()), at->second);
  }
  for (const auto& [path, wd] : moved) wd_by_path_.erase(path_by_wd_[wd]);
  for (const auto& [path, wd] : moved) {
    path_by_wd_[wd] = path;
    wd_by_path_[path] = wd;
  }
}

int FolderChangedEmitter::timeout_ms(Clock::time_point now) const {
  if (!pending_reports_.empty()) return 0;
  if (!watch_limit_reached_) return -1;
  if (now >= next_limit_report_) return 0;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_limit_report_ - now);
  return static_cast<int>(std::min<std::int64_t>(wait.count(), 24 * 3600 * 1000));
}

void FolderChangedEmitter::queue_due_reports(Clock::time_point now, std::vector<FolderChange>& reports) {
  reports.insert(reports.end(), pending_reports_.begin(), pending_reports_.end());
  pending_reports_.clear();
  if (!watch_limit_reached_ || now < next_limit_report_) return;
  reports.push_back(FolderChange{.folder_sys_path = watch_.path});
  next_limit_report_ = now + options_.watch_limit_report_interval;
}

void FolderChangedEmitter::handle(const os::InotifyEvent& event, std::vector<FolderChange>& reports) {
  bool completes_move = pending_move_ && (event.mask & IN_MOVED_TO) && event.cookie == pending_move_->cookie;
  if (!completes_move) end_pending_move();
  auto found = path_by_wd_.find(event.wd);
  if (found == path_by_wd_.end()) return;  // a watch dropped already
  const std::string relative = found->second;

  if (event.mask & IN_IGNORED) {
    path_by_wd_.erase(found);
    if (auto at = wd_by_path_.find(relative); at != wd_by_path_.end() && at->second == event.wd) wd_by_path_.erase(at);
    if (event.wd == root_wd_) {
      QLOG_WARNING("The watched folder {} is gone; watching it ends", watch_.path);
      root_wd_ = -1;
    }
    return;
  }
  if (event.name.empty()) {
    // About the watched folder itself. Its own changes are reported by the folder above it, so
    // only the top of the watch has something to say: that it is gone.
    if (event.wd == root_wd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
      reports.push_back(FolderChange{.folder_sys_path = watch_.path});
      if (event.mask & IN_MOVE_SELF) {
        QLOG_WARNING("The watched folder {} was moved away; watching it ends", watch_.path);
        drop_all_watches();
      }
    }
    return;
  }
  bool is_folder = (event.mask & IN_ISDIR) != 0;
  if (is_folder && (event.mask & (IN_ATTRIB | IN_MODIFY))) {
    // A folder's own change is not reported, except for a folder of the tree left unwatched because
    // it could not be read (mode 000): once its mode lets it be read it is watched, and reported
    // with what it holds, so that the changes made inside it from then on are seen.
    const std::string child = join_relative(relative, event.name);
    if (!watch_.is_recursive || !(event.mask & IN_ATTRIB) || wd_by_path_.contains(child)) return;
    std::vector<FolderChange> found;
    add_watches(child, true, found);
    if (wd_by_path_.contains(child)) {
      reports.push_back(FolderChange{.folder_sys_path = sys_path_of(relative), .name = event.name, .is_folder = true});
    }
    reports.insert(reports.end(), found.begin(), found.end());
    return;
  }

  reports.push_back(FolderChange{.folder_sys_path = sys_path_of(relative), .name = event.name, .is_folder = is_folder});
  if (!watch_.is_recursive || !is_folder) return;
  std::string child = join_relative(relative, event.name);
  if (event.mask & IN_DELETE) drop_watches(child);
  if (event.mask & IN_MOVED_FROM) pending_move_ = PendingMove{event.cookie, child};
  if (event.mask & IN_MOVED_TO) {
    if (completes_move) {
      rename_watches(pending_move_->relative, child);  // moved within the tree: same watches, new paths
      pending_move_.reset();
    } else {
      drop_watches(child);
      add_watches(child, false, reports);  // moved in from outside
    }
  }
  if (event.mask & IN_CREATE) add_watches(child, true, reports);
}

bool FolderChangedEmitter::add_one_watch(const std::string& relative, std::vector<FolderChange>& reports) {
  std::string sys_path = sys_path_of(relative);
  int wd;
  try {
    wd = inotify_->add_watch(sys_path, kWatchMask);
  } catch (const os::OSError& error) {
    switch (error.error_number()) {
      case ENOSPC: watch_limit_reached(reports); break;
      case ENOENT:
      case ENOTDIR: break;  // gone already, or replaced by a file: its folder reports that
      default: QLOG_WARNING("Cannot watch folder {}: {}", sys_path, error.what());
    }
    return false;
  }
  if (auto old = path_by_wd_.find(wd); old != path_by_wd_.end() && old->second != relative) {
    wd_by_path_.erase(old->second);
  }
  path_by_wd_[wd] = relative;
  wd_by_path_[relative] = wd;
  if (relative.empty()) root_wd_ = wd;
  return true;
}

void FolderChangedEmitter::add_watches(const std::string& relative, bool report_filled,
                                       std::vector<FolderChange>& reports) {
  std::deque<std::string> fringe{relative};
  while (!fringe.empty()) {
    std::string folder = std::move(fringe.front());
    fringe.pop_front();
    if (!add_one_watch(folder, reports)) {
      if (watch_limit_reached_) return;
      continue;
    }
    if (!watch_.is_recursive) continue;
    auto children = children_of(sys_path_of(folder));
    if (report_filled && !children.empty()) reports.push_back(FolderChange{.folder_sys_path = sys_path_of(folder)});
    for (auto& child : children) {
      if (child.is_folder) fringe.push_back(join_relative(folder, child.name));
    }
  }
}

void FolderChangedEmitter::drop_watches(const std::string& relative) {
  auto drop = [this](std::map<std::string, int>::iterator at) {
    inotify_->remove_watch(at->second);
    path_by_wd_.erase(at->second);
    return wd_by_path_.erase(at);
  };
  if (auto exact = wd_by_path_.find(relative); exact != wd_by_path_.end()) drop(exact);
  std::string prefix = relative + "/";
  for (auto at = wd_by_path_.lower_bound(prefix); at != wd_by_path_.end() && at->first.starts_with(prefix);) {
    at = drop(at);
  }
}

void FolderChangedEmitter::drop_all_watches() {
  pending_move_.reset();
  for (const auto& [wd, path] : path_by_wd_) inotify_->remove_watch(wd);
  path_by_wd_.clear();
  wd_by_path_.clear();
  root_wd_ = -1;
}

void FolderChangedEmitter::watch_limit_reached(std::vector<FolderChange>& reports) {
  if (watch_limit_reached_) return;
  watch_limit_reached_ = true;
  auto interval = std::chrono::duration<double>(options_.watch_limit_report_interval).count();
  const std::optional<std::int64_t> limit = os::inotify_max_user_watches();
  QLOG_ERROR(
      "The limit on watched folders (fs.inotify.max_user_watches = {}) is reached while watching {}; folders above the "
      "limit go unwatched, and the whole folder is reported every {} s instead, so that changes are found by walking it",
      limit ? std::to_string(*limit) : std::string("unknown"), watch_.path, interval);
  reports.push_back(FolderChange{.folder_sys_path = watch_.path});
  next_limit_report_ = Clock::now() + options_.watch_limit_report_interval;
}

}  // namespace quarn
