/*
 * Runs a thread that alternates between two states: unpaused it waits for a report of a full disk,
 * paused it reads the free space again after each interval. Reports only add a folder and raise a
 * counter; the loop compares that counter with the value it last dealt with to tell new reports
 * from old ones. The thread holds the shared record itself, so its loop does not touch the
 * DiskFullPause object.
 */
#include "sync/core/disk_full_pause.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "log/log.h"
#include "util/notification_center.h"

namespace quarn {

std::string DiskFullNotification::to_string() const {
  return fmt::format("{}(full: {}, folder: {})", Notification::to_string(), full_, folder_);
}

struct DiskFullPause::Shared {
  explicit Shared(Options given) : options(std::move(given)) {}

  const Options options;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::set<std::string> full_folders;  // guarded by mutex
  std::uint64_t reports = 0;           // guarded by mutex; counts the reports
  bool stop = false;                   // guarded by mutex
  std::atomic<bool> paused{false};     // written by the pause's thread only

  bool has_room(const std::string& folder) const {
    try {
      return options.free_space(folder) >= options.room_to_resume;
    } catch (const std::exception& error) {
      QLOG_WARNING("Cannot read the free space of {}: {}", folder, error.what());
      // A failed read counts as no room, so the pause holds until a later read succeeds.
      return false;
    }
  }

  void change(bool full, const std::string& folder) {
    if (full) {
      QLOG_WARNING("The disk that holds {} is full: syncing is paused until there is room again", folder);
    } else {
      QLOG_INFO("There is room again on the disk that holds {}: syncing resumes", folder);
    }
    paused.store(full);
    // The callback comes before the notification, so subscribers hear of the change after the work
    // has been paused or resumed.
    if (options.on_change) options.on_change(full);
    NotificationCenter::get_shared_instance().notify(DiskFullNotification(full, folder));
  }
};

DiskFullPause::DiskFullPause(Options options)
    : SyncControlFSM("DiskFullPause"), shared_(std::make_shared<Shared>(std::move(options))) {}

DiskFullPause::~DiskFullPause() { stop_thread(); }

void DiskFullPause::stop_thread() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex, so the thread cannot test the flag, miss the change and then sleep
    // through the wake-up.
    shared_->stop = true;
    shared_->wake.notify_all();
  }
  if (thread_) thread_->join();  // an ended thread is joined too, so none is left unjoined
}

void DiskFullPause::on_database_disk_full(const std::string& db_sys_path) noexcept {
  try {
    // A database at /data/db/events.db is recorded as /data/db; the set keeps one entry for
    // several databases in one folder.
    std::string folder = std::filesystem::path(db_sys_path).parent_path().string();
    std::lock_guard lock(shared_->mutex);
    shared_->full_folders.insert(std::move(folder));
    ++shared_->reports;
    shared_->wake.notify_all();
  } catch (...) {
    // A report that cannot be recorded (no memory) is given up: the write itself has failed already.
  }
}

bool DiskFullPause::has_running_thread() const { return thread_ && thread_->is_alive(); }

void DiskFullPause::on_start(const SyncControlFlags& /*control_flags*/) {
  auto shared = shared_;
  thread_ = std::make_shared<SyncThread>([shared] { run(shared); }, "DiskFullPause");
  thread_->start();
}

void DiskFullPause::on_stop(const SyncControlFlags& /*control_flags*/) { stop_thread(); }

void DiskFullPause::run(const std::shared_ptr<Shared>& shared) {
  std::uint64_t seen_reports = 0;
  while (true) {
    std::vector<std::string> folders;
    std::uint64_t reports = 0;
    {
      std::unique_lock lock(shared->mutex);
      const bool paused = shared->paused.load();
      // While paused, a new report does not end the wait, so failing writes cannot make the thread
      // read the disks more often than once per interval. A stop ends the wait in either state.
      shared->wake.wait_for(lock, wait_span(shared->options.check_interval),
                            [&] { return shared->stop || (!paused && shared->reports != seen_reports); });
      if (shared->stop) return;
      folders.assign(shared->full_folders.begin(), shared->full_folders.end());
      reports = shared->reports;
    }
    if (folders.empty()) continue;
    if (!shared->paused.load()) {
      seen_reports = reports;
      // Only the first folder in sorted order is named, even when several were reported.
      shared->change(true, folders.front());
      continue;
    }
    bool room = true;
    for (const std::string& folder : folders) room = room && shared->has_room(folder);
    if (!room) continue;
    {
      std::lock_guard lock(shared->mutex);
      // A disk that filled again while the space was read keeps the pause.
      if (shared->reports != reports) continue;
      // Clearing the folders and taking over the counter under one lock loses no report: one that
      // arrives after the unlock differs from `seen_reports` and pauses again in the next round.
      shared->full_folders.clear();
      seen_reports = reports;
    }
    shared->change(false, folders.front());
  }
}

}  // namespace quarn
