// The emitter of one watched folder: turns the kernel's change notifications (inotify) into
// reports of the folders in which something changed.
//
// What it reports: for every change of an item (added, removed, renamed, its content or its
// attributes modified) the full path of the folder that holds it, with the item's name and whether
// it is a folder (`FolderChange`); a folder's own attribute or time
// change alone is not reported. Nothing is merged: one notification, one report. A recursive watch
// follows the tree: folders created or moved in are watched from then on (a new folder that
// already holds items is reported too, since they may have appeared before its watch), folders
// moved out or deleted are dropped; a folder that could not be watched because it could not be
// read (mode 000) is watched, and reported like a new folder, once an attribute change lets it be
// read. The watched folder itself being deleted or moved away, and an
// overflow of the kernel's queue, report the watched folder; after an overflow the tree is watched
// again through a new kernel instance, so `fd()` changes (poll the one it gives each time). When the user's watch limit is
// reached, an error naming the limit (fs.inotify.max_user_watches) is logged, the watched folder reported, and from then on the watched folder is
// reported again every `watch_limit_report_interval` (whoever walks the tree on a report then sees
// what the missing watches would have shown), instead of failing.
//
// Owned by the observer (platform/local_fs_observer); built on any thread, then used by the
// observer's thread alone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "os/inotify.h"
#include "util/file_system_event_handler.h"

namespace quarn {

// A folder to watch, as scheduled.
struct ObservedWatch {
  std::string path;
  bool is_recursive = false;
  friend bool operator==(const ObservedWatch&, const ObservedWatch&) = default;
};

class FolderChangedEmitter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds watch_limit_report_interval{std::chrono::seconds(60)};
    // Makes the kernel interface (a test may give one that fails as the kernel can).
    std::function<std::unique_ptr<os::Inotify>()> make_inotify;
  };

  // Starts watching. Throws a file-system family error when the folder cannot be watched at all
  // (missing, not a folder, no access); reaching the watch limit is not such a failure.
  explicit FolderChangedEmitter(ObservedWatch watch);
  FolderChangedEmitter(ObservedWatch watch, Options options);
  FolderChangedEmitter(const FolderChangedEmitter&) = delete;
  FolderChangedEmitter& operator=(const FolderChangedEmitter&) = delete;

  // The watch, its path normalised (no "." or ".." parts, no trailing separator).
  const ObservedWatch& watch() const noexcept { return watch_; }
  static std::string normalised_path(const std::string& path);
  // The descriptor that becomes readable when notifications are queued.
  int fd() const noexcept { return inotify_->fd(); }
  // The number of folders watched now.
  std::size_t watched_folder_count() const noexcept { return path_by_wd_.size(); }

  // Reads the notifications queued now and appends the changed folders' paths to `reports`.
  void queue_events(std::vector<FolderChange>& reports);
  // Time until reports are due without a notification (the periodic report once the watch limit
  // was reached, or what setting up the watch found), or -1.
  int timeout_ms(Clock::time_point now) const;
  // Appends the reports that are due without a notification.
  void queue_due_reports(Clock::time_point now, std::vector<FolderChange>& reports);

 private:
  // Handles the events in order; an overflow among them ends the batch.
  void handle_all(const std::vector<os::InotifyEvent>& events, std::vector<FolderChange>& reports);
  void handle(const os::InotifyEvent& event, std::vector<FolderChange>& reports);
  // Reports the watched folder and watches the tree again through a new kernel instance.
  void recover_from_overflow(std::vector<FolderChange>& reports);
  // Watches the folder `relative` and, in a recursive watch, every folder below it. With
  // `report_filled` a folder that already holds items is reported.
  void add_watches(const std::string& relative, bool report_filled, std::vector<FolderChange>& reports);
  bool add_one_watch(const std::string& relative, std::vector<FolderChange>& reports);
  void drop_watches(const std::string& relative);
  void rename_watches(const std::string& from, const std::string& to);
  // A folder whose move-out half is handled: it left the tree unless the move-in half follows.
  void end_pending_move();
  void drop_all_watches();
  void watch_limit_reached(std::vector<FolderChange>& reports);
  std::string sys_path_of(const std::string& relative) const;

  ObservedWatch watch_;
  Options options_;
  std::unique_ptr<os::Inotify> inotify_;
  std::unordered_map<int, std::string> path_by_wd_;  // folder paths relative to the watched one
  std::map<std::string, int> wd_by_path_;
  struct PendingMove {
    std::uint32_t cookie;
    std::string relative;
  };
  std::optional<PendingMove> pending_move_;
  std::vector<FolderChange> pending_reports_;  // found while the watch was set up
  int root_wd_ = -1;
  bool watch_limit_reached_ = false;
  Clock::time_point next_limit_report_{};
};

}  // namespace quarn
