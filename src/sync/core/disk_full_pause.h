// The pause of sync while a disk that holds the engine's databases is full. A database write that
// finds no room (db_model/db_full_disk.h) reaches `on_database_disk_full`; the pause's thread
// "DiskFullPause" then pauses the executors through `on_change(true)` (no event is executed while
// its result cannot be stored), logs it and posts DiskFullNotification. It then reads the free
// space of each reported folder every `check_interval` and, once every one has `room_to_resume`
// bytes free, resumes through `on_change(false)` and posts the notification again. The events
// whose results could not be stored wait for their retry meanwhile and run once sync resumes.
//
// Owned by the engine assembly, which starts and stops it with the framework (SyncControlFSM) and
// registers it as the databases' listener. Threads: `on_database_disk_full` from any thread (often
// one holding a database's lock): it only records and wakes the thread. `on_change` and the
// notifications run on "DiskFullPause" with no lock of the pause held. `mutex_` (a leaf) guards the
// folders, the counter and the stop flag.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "db_model/db_full_disk.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/seconds.h"
#include "sync/core/sync_control.h"
#include "sync/core/sync_thread.h"
#include "util/notification.h"

namespace quarn {

// The execution controller's soft-pause reason while a disk is full.
inline constexpr std::string_view kDiskFullPauseReason = "DISK_FULL";

// Sync paused because the disk that holds `folder` is full (`full`), or resumed once it has room.
class DiskFullNotification final : public NotificationType<DiskFullNotification> {
 public:
  static constexpr std::string_view class_name = "DiskFullNotification";

  DiskFullNotification(bool full, std::string folder) : full_(full), folder_(std::move(folder)) {}

  bool full() const { return full_; }
  const std::string& folder() const { return folder_; }

  auto fields() const { return std::tie(full_, folder_); }
  std::string to_string() const override;

 private:
  bool full_;
  std::string folder_;
};

class DiskFullPause final : public SyncControlFSM,
                            public DBFullDiskListener,
                            public std::enable_shared_from_this<DiskFullPause> {
 public:
  struct Options {
    // Pauses (true) or resumes (false) the work that writes; called on the pause's thread.
    std::function<void(bool full)> on_change;
    FreeSpaceFunction free_space = quarn::free_space;
    std::uint64_t room_to_resume = 1024 * 1024;
    Seconds check_interval{5};
  };

  explicit DiskFullPause(Options options);
  ~DiskFullPause() override;
  DiskFullPause(const DiskFullPause&) = delete;
  DiskFullPause& operator=(const DiskFullPause&) = delete;

  void on_database_disk_full(const std::string& db_sys_path) noexcept override;

  bool has_running_thread() const;

 protected:
  void on_start(const SyncControlFlags& control_flags) override;
  void on_stop(const SyncControlFlags& control_flags) override;

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared);
  void stop_thread();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
