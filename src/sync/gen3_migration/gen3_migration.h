// The take-over of a computer that still carries the previous product generation: its settings are
// copied into this client's preferences, it is uninstalled, its sync folder is renamed to a backup
// name, and the first sync of the same user moves the old files into the new sync folder instead of
// downloading them again (through the `LocalTreeContentCache`). When that first sync is complete the
// reuse is reported, the backup folder is cleaned of litter, the user is told, the downloads that
// had to wait are retried and the copied settings are forgotten.
//
// The migration is a sequence of 13 persisted states (`Gen3MigrationState`, stored in
// GEN3_MIGRATION_STATE), each with one step; a run enters them in order and a step may stop it,
// leaving its own state stored, so a restart (or a crash) repeats that step. States 1 to 7 run on
// the caller of `migrate_if_needed` (the main thread at start-up, "SyncAppThread" at each start of
// syncing). States 8 to 13 are started by the first application status COMPLETE after the first
// file create asked the cache, and run on the worker "Gen3MigrationLateSteps", never on the posting
// thread: they hash and remove files of the backup folder, which must not happen inside the
// notification center's lock.
//
// Owner: one shared instance for the process (created on first use over the shared preferences);
// tests make their own, always owned by a shared_ptr. Threads: any. `run_mutex_` serialises the runs (a `migrate_if_needed` that
// finds a run going returns at once, so it never waits for the worker, which may be posting);
// `mutex_` guards the cache and the subscription and is never held while a notification is posted
// or the disk is read. The counters and flags are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/seconds.h"
#include "desktop_utils/singleton.h"
#include "sync/fs_sync_api/local_fs_sync_api.h"
#include "sync/gen3_migration/gen3_preferences.h"
#include "sync/gen3_migration/local_tree_content_cache.h"
#include "sync/sync_progress/gen3_migration_progress_manager.h"
#include "util/notification_center.h"

namespace quarn {

class SyncThread;

// Posts the migration's alerts (the desktop alerts show them).
class Gen3MigrationAlertManager {
 public:
  // Gen3MigrationResumedNotification when resuming, else Gen3MigrationStartedNotification.
  void show_started_alert(bool resuming) const;
  void show_finished_alert(bool has_leftovers = false, const std::string& remaining_folder_name = {}) const;
};

class Gen3Migration final : public Gen3MigrationStatus, public std::enable_shared_from_this<Gen3Migration> {
 public:
  static constexpr std::string_view kMetricModule = "Gen3Migration";
  static constexpr std::string_view kStatusSubscriber = "UpdatedGen3Migration";
  static constexpr std::string_view kLateStepsThreadName = "Gen3MigrationLateSteps";

  // The process's migration (created on first use over the shared preferences).
  static const std::shared_ptr<Gen3Migration>& shared();

  // Over the shared preferences, or the given ones. Always owned by a shared_ptr (the worker and the
  // status subscription hold it weakly).
  Gen3Migration();
  explicit Gen3Migration(PreferencesManager& preferences);
  ~Gen3Migration() override;
  Gen3Migration(const Gen3Migration&) = delete;
  Gen3Migration& operator=(const Gen3Migration&) = delete;

  // Runs the migration from the stored state; the reason only tags the metric.
  void migrate_if_needed(std::string_view reason = "Unknown");

  // The stored state is not MIGRATION_IS_COMPLETE.
  bool is_migrating() const override;
  // The stored state is before TELL_USER_MIGRATION_IS_COMPLETE.
  bool should_show_migrating_ui() const override;
  // A file without a cached copy is to wait: the stored state is from MIGRATING_FILES (the cache
  // exists and the end of the first sync will retry the waiting files) up to DOWNLOADING_FILES
  // (whose retry request would otherwise postpone the retried creates again). A run stopped before
  // the files step has no cache and nobody to retry, so nothing waits for it.
  bool should_postpone_downloads() const;
  bool is_gen3_uninstallation_pending();

  // The content cache while migrating, else none; the first call shows the started alert.
  std::shared_ptr<LocalTreeContentCache> get_local_tree_content_cache();
  // An old local file to reuse for the file at `path` (relative to the sync folder) with the SHA-1
  // `checksum`, with its modification time when known; none when there is nothing to reuse.
  std::optional<LocalContentCache::CachedItem> get_item_from_content_cache(const std::string& path,
                                                                          const std::string& checksum,
                                                                          SyncContentStream& content_stream);
  // What the local side's creates ask, over this migration.
  std::shared_ptr<LocalContentCache> local_content_cache();

  // The number of problem items postponed on the migration (the framework's); none gives 0.
  void set_postponed_file_count_source(std::function<std::int64_t()> source);

  std::int64_t file_name_sha1_match_count() const { return file_name_sha1_match_count_; }
  std::int64_t sha1_match_only_count() const { return sha1_match_only_count_; }
  std::int64_t migrated_file_count() const { return migrated_file_count_; }
  Gen3Preferences& preferences() { return *preferences_; }

  // Waits (bounded) for the worker of the late steps, if one was started. True when none runs.
  bool wait_for_late_steps(Seconds timeout);

 private:
  // A step's outcome: go on with the next state, or stop the run here.
  enum class Next { CONTINUE, STOP };

  // Enters the states from `first` to `last` in order; run_mutex_ held.
  void run_states(Gen3MigrationState first, Gen3MigrationState last);
  Next run_step(Gen3MigrationState state);
  // Whether files need migrating; none when the run must stop (no signed-in user while in a run).
  std::optional<bool> files_need_migrating(bool in_run);
  void subscribe_to_status();
  void unsubscribe_from_status(bool must_exist);
  void handle_status(std::string_view status);
  void run_late_steps();
  Gen3MigrationState state() const;

  std::unique_ptr<Gen3Preferences> preferences_;
  Gen3MigrationAlertManager alert_manager_;
  std::mutex run_mutex_;       // one run at a time; before mutex_
  mutable std::mutex mutex_;   // guards cache_, subscription_, late_steps_thread_, postponed_file_count_
  std::shared_ptr<LocalTreeContentCache> cache_;
  std::optional<Subscription> subscription_;
  std::shared_ptr<SyncThread> late_steps_thread_;
  std::function<std::int64_t()> postponed_file_count_;
  std::atomic<bool> file_migration_started_{false};
  std::atomic<bool> resuming_{false};
  std::atomic<std::int64_t> file_name_sha1_match_count_{0};
  std::atomic<std::int64_t> sha1_match_only_count_{0};
  std::atomic<std::int64_t> migrated_file_count_{0};
};

}  // namespace quarn
