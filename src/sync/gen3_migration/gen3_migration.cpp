/*
 * Drives the migration as a loop over stored states that runs in two halves. The first half,
 * started by migrate_if_needed, ends in MIGRATING_FILES, where it subscribes to the application
 * status, prepares the content cache and stops. Creates then ask the cache for old files, and the
 * first such request sets the flag that lets a later COMPLETE status count. That status gives up
 * the subscription and starts a worker, which runs the remaining states. Both halves hold the run
 * mutex and share the cache, the counters and the stored state.
 */
#include "sync/gen3_migration/gen3_migration.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/sync_app_notification.h"
#include "desktop_utils/exception_utils.h"
#include "log/log.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_thread.h"
#include "sync/gen3_migration/gen3_folder_guard.h"
#include "sync/gen3_migration/gen3_install_utils.h"
#include "sync/gen3_migration/gen3_migration_notifications.h"
#include "sync/gen3_migration/gen3_root_folder.h"
#include "util/app_metric_sink.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"

namespace quarn {
namespace {

using S = Gen3MigrationState;

std::int64_t number(S state) { return static_cast<std::int64_t>(state); }

// Relies on the enumerators being consecutive. The result for the last state would be no valid
// state, which is why run_states returns before it steps past its last one.
S next_state(S state) { return static_cast<S>(number(state) + 1); }

void record(std::string metric_type, std::map<std::string, std::string> tags = {},
            nlohmann::json key_values = nlohmann::json::object()) {
  record_app_metric(AppMetric{.metric_type = std::move(metric_type),
                              .module = std::string(Gen3Migration::kMetricModule),
                              .extra_tags = std::move(tags),
                              .key_values = std::move(key_values)});
}

std::string bool_text(bool value) { return value ? "True" : "False"; }

// The local side's view of the migration.
class Gen3LocalContentCache final : public LocalContentCache {
 public:
  // Holds the migration strongly, so it stays alive as long as the local side keeps this adapter.
  explicit Gen3LocalContentCache(std::shared_ptr<Gen3Migration> migration) : migration_(std::move(migration)) {}
  std::optional<CachedItem> get_item_from_content_cache(const std::string& path, const std::string& checksum,
                                                        SyncContentStream& content_stream) override {
    return migration_->get_item_from_content_cache(path, checksum, content_stream);
  }
  bool is_migrating() const override { return migration_->should_postpone_downloads(); }

 private:
  std::shared_ptr<Gen3Migration> migration_;
};

}  // namespace

void Gen3MigrationAlertManager::show_started_alert(bool resuming) const {
  auto& center = NotificationCenter::get_shared_instance();
  if (resuming) {
    center.notify(Gen3MigrationResumedNotification());
  } else {
    center.notify(Gen3MigrationStartedNotification());
  }
}

void Gen3MigrationAlertManager::show_finished_alert(bool has_leftovers, const std::string& remaining_folder_name) const {
  NotificationCenter::get_shared_instance().notify(Gen3MigrationFinishedNotification(has_leftovers, remaining_folder_name));
}

const std::shared_ptr<Gen3Migration>& Gen3Migration::shared() {
  static const std::shared_ptr<Gen3Migration> instance = std::make_shared<Gen3Migration>();
  return instance;
}

Gen3Migration::Gen3Migration() : preferences_(std::make_unique<Gen3Preferences>()) {}

Gen3Migration::Gen3Migration(PreferencesManager& preferences)
    : preferences_(std::make_unique<Gen3Preferences>(preferences)) {}

// A destructor must not let an exception out, since that would terminate the process.
Gen3Migration::~Gen3Migration() {
  try {
    unsubscribe_from_status(false);
  } catch (...) {
    // Nothing to report at the end of the process.
  }
}

S Gen3Migration::state() const { return preferences_->get_migration_state(); }

bool Gen3Migration::is_migrating() const { return state() != S::MIGRATION_IS_COMPLETE; }

// A state is stored before its step runs, so this turns false just before the finished alert is
// posted.
bool Gen3Migration::should_show_migrating_ui() const { return number(state()) < number(S::TELL_USER_MIGRATION_IS_COMPLETE); }

// A half-open range: true in MIGRATING_FILES, REMOTE_LOG_SHA1_METRICS, CLEANING_GEN3_FOLDER and
// TELL_USER_MIGRATION_IS_COMPLETE, false from DOWNLOADING_FILES on.
bool Gen3Migration::should_postpone_downloads() const {
  const S current = state();
  return number(current) >= number(S::MIGRATING_FILES) && number(current) < number(S::DOWNLOADING_FILES);
}

// UNINSTALLING itself counts as pending because it is stored before its step has run. After
// completion only a new installation makes this true again.
bool Gen3Migration::is_gen3_uninstallation_pending() {
  const S current = state();
  return number(current) <= number(S::UNINSTALLING) ||
         (current == S::MIGRATION_IS_COMPLETE && Gen3InstallUtils::is_installed());
}

void Gen3Migration::set_postponed_file_count_source(std::function<std::int64_t()> source) {
  std::lock_guard lock(mutex_);
  postponed_file_count_ = std::move(source);
}

std::shared_ptr<LocalContentCache> Gen3Migration::local_content_cache() {
  return std::make_shared<Gen3LocalContentCache>(shared_from_this());
}

void Gen3Migration::migrate_if_needed(std::string_view reason) {
  std::unique_lock run(run_mutex_, std::try_to_lock);
  if (!run.owns_lock()) {
    QLOG_INFO("The gen3 migration is running already; nothing more to do for {}", reason);
    return;
  }
  const S current = state();
  // Read later by the first cache request to choose between the started and the resumed alert. A
  // run that starts in MIGRATING_FILES or later counts as resumed.
  resuming_ = number(current) >= number(S::MIGRATING_FILES);
  if (current != S::MIGRATION_IS_COMPLETE) {
    record("GEN3_MIGRATE_IF_NEEDED", {{"reason", std::string(reason)},
                                      {"current_state", std::to_string(number(current))},
                                      {"is_resuming_migration", bool_text(resuming_)}});
  }
  if (current == S::MIGRATION_IS_COMPLETE) {
    if (Gen3InstallUtils::is_installed()) {
      QLOG_INFO("Gen3 was installed again. Removing without migration.");
      Gen3InstallUtils::uninstall("Gen3Reinstalled");
      // Calls the step directly, not through run_states, so the stored state stays
      // MIGRATION_IS_COMPLETE and no further states are entered.
      run_step(S::CLEANING_GEN3_FOLDER);
    } else {
      QLOG_INFO("No gen3 migration is needed");
    }
    return;
  }
  // Drops a subscription left by an earlier run that stopped in MIGRATING_FILES; the step
  // subscribes again if it is still needed. Having none is normal here, hence false.
  unsubscribe_from_status(false);
  QLOG_INFO("Gen3 migration: running states {} to {}", number(current), number(S::MIGRATION_IS_COMPLETE));
  run_states(current, S::MIGRATION_IS_COMPLETE);
}

// Storing the state before its step makes an interrupted step run again, so each step must
// tolerate being repeated. An exception from a step leaves the loop with that state already
// stored.
void Gen3Migration::run_states(S first, S last) {
  for (S state = first;; state = next_state(state)) {
    record("GEN3_MIGRATION_STEP_ENTERED", {}, {{"step", number(state)}});
    preferences_->persist_migration_state(state);
    if (run_step(state) == Next::STOP) {
      QLOG_INFO("Gen3 migration: stopped in state {}", number(state));
      return;
    }
    if (state == last) return;
  }
}

// Three results: true, false, and none for a run that has to stop because nobody is signed in.
// Outside a run a missing user simply gives false. Inside one, false would let the run pass the
// files steps for good, while none keeps the state for a later attempt.
std::optional<bool> Gen3Migration::files_need_migrating(bool in_run) {
  auto& preferences = preferences_->preferences();
  const auto user_id = preferences.get(PreferenceKey::USER_ID).text();
  if (!user_id || user_id->empty()) {
    QLOG_INFO("User needs to be logged in to determine if migration is possible. Possible race condition with logout.");
    if (in_run) return std::nullopt;
    return false;
  }
  std::string reason;
  // Both sides are optionals, so a missing old user id also differs from the present user and
  // gives UserIDMismatch.
  if (preferences.get(PreferenceKey::GEN3_USER_ID).text() != user_id) {
    reason = "UserIDMismatch";
  } else if (preferences.get(PreferenceKey::GEN3_MIGRATION_STARTED_AFTER_GEN4_WAS_ALREADY_RUN).boolean().value_or(false)) {
    reason = "Gen4AlreadyRun";
  }
  const bool needed = reason.empty();
  record("GEN3_MIGRATION_CALCULATE_NEED_TO_MIGRATE_FILES", {{"result", bool_text(needed)}, {"reason", reason}});
  return needed;
}

Gen3Migration::Next Gen3Migration::run_step(S state) {
  auto& preferences = preferences_->preferences();
  switch (state) {
    case S::BASE_STATE:
      QLOG_INFO("Gen3 migration started");
      return Next::CONTINUE;
    // The three copies share one try block: if the first one throws, the other two are skipped as
    // well, and the run still goes on.
    case S::MIGRATING_PREFERENCES:
      try {
        preferences_->migrate_preference(Gen3PreferenceKey::GEN3_FOLDER_PATH, PreferenceKey::GEN3_FOLDER_PATH);
        preferences_->migrate_preference(Gen3PreferenceKey::GEN3_USER_ID, PreferenceKey::GEN3_USER_ID);
        preferences_->migrate_preference(Gen3PreferenceKey::GEN3_LOGIN_NAME, PreferenceKey::GEN3_LOGIN_NAME);
      } catch (const std::exception& error) {
        QLOG_WARNING("There was a problem migrating preferences. Migration will continue. {}", error.what());
      }
      return Next::CONTINUE;
    case S::UNINSTALLING:
      try {
        Gen3InstallUtils::uninstall("Gen3Migration");
      } catch (const std::exception& error) {
        QLOG_WARNING("There was a problem uninstalling. Migration will continue. {}", error.what());
      }
      return Next::CONTINUE;
    // Stopping keeps this state stored, so the next migrate_if_needed asks again whether the user
    // is logged in.
    case S::WAIT_FOR_USER_TO_LOG_IN:
      if (!preferences.get(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN).boolean().value_or(false)) {
        record("GEN3_MIGRATION_USER_IS_NOT_LOGGED_IN");
        return Next::STOP;
      }
      record("GEN3_MIGRATION_USER_IS_ALREADY_LOGGED_IN");
      return Next::CONTINUE;
    // A sync folder that is already set means this client was in use before the migration got
    // here. The answer has to be stored now, because by the time the files steps ask, a sync
    // folder may have been chosen and the two cases would look alike.
    case S::PERSIST_INFO_TO_CHECK_IF_MIGRATING_FILES_IS_NEEDED: {
      const auto sync_root = preferences.get(PreferenceKey::SYNC_DIRECTORY_PATH).text();
      preferences.set(PreferenceKey::GEN3_MIGRATION_STARTED_AFTER_GEN4_WAS_ALREADY_RUN,
                      PreferenceValue(sync_root.has_value() && !sync_root->empty()));
      return Next::CONTINUE;
    }
    case S::RENAME_GEN3_ROOT_FOLDER:
      Gen3RootFolder().rename_root_to_append_backup();
      return Next::CONTINUE;
    case S::MIGRATING_FILES: {
      // Each files step asks again instead of keeping the answer, since the user may log out
      // between steps and a resumed run starts with no memory of it.
      const auto needed = files_need_migrating(true);
      if (!needed) return Next::STOP;
      if (!*needed) {
        QLOG_INFO("Gen3 migration: no files to migrate; the files step is skipped");
        return Next::CONTINUE;
      }
      // Must come before the lock below: subscribe_to_status takes mutex_ itself, and a std::mutex
      // cannot be locked twice by one thread.
      subscribe_to_status();
      const auto folder = preferences.get(PreferenceKey::GEN3_FOLDER_PATH).text();
      std::lock_guard lock(mutex_);
      // An existing cache is kept when the step is repeated in the same process.
      if (folder && !folder->empty() && !cache_) {
        // The folder was checked before its rename; it is checked again, since the preference may
        // have been written by another version.
        const auto refusal = gen3_folder_refusal(*folder, {});
        if (refusal) {
          QLOG_WARNING("No files are reused from {}: {}", *folder, *refusal);
        } else {
          cache_ = std::make_shared<LocalTreeContentCache>(std::vector<std::string>{*folder});
        }
      }
      // Stops even though the step succeeded: the files are moved while the sync runs, and
      // handle_status continues from the next state. Without a cache the run waits in the same
      // way.
      return Next::STOP;
    }
    case S::REMOTE_LOG_SHA1_METRICS: {
      const auto needed = files_need_migrating(true);
      if (!needed) return Next::STOP;
      if (*needed) {
        // Copied under the lock and called outside it, so the source may take its own locks
        // without holding up users of mutex_.
        std::function<std::int64_t()> postponed;
        {
          std::lock_guard lock(mutex_);
          postponed = postponed_file_count_;
        }
        record("GEN3_MIGRATION_FILENAME_SHA1_MATCH", {},
               {{"file_name_sha1_match_count", file_name_sha1_match_count_.load()},
                {"sha1_match_only_count", sha1_match_only_count_.load()},
                {"migrated_file_count", migrated_file_count_.load()},
                {"postponed_file_count", postponed ? postponed() : 0}});
      }
      return Next::CONTINUE;
    }
    case S::CLEANING_GEN3_FOLDER: {
      const auto needed = files_need_migrating(true);
      if (!needed) return Next::STOP;
      if (*needed) {
        Gen3RootFolder().cleanup();
        std::shared_ptr<LocalTreeContentCache> cache;
        {
          std::lock_guard lock(mutex_);
          cache = cache_;
        }
        if (cache) cache->cleanup_local_sha1_filename_map();
      }
      return Next::CONTINUE;
    }
    case S::TELL_USER_MIGRATION_IS_COMPLETE: {
      const auto needed = files_need_migrating(true);
      if (!needed) return Next::STOP;
      if (*needed) {
        const Gen3RootFolder backup;
        // The name stays empty when there is no backup folder path, and the alert is then shown
        // without one.
        const std::string name =
            backup.root_sys_path() ? std::filesystem::path(*backup.root_sys_path()).filename().string() : std::string();
        alert_manager_.show_finished_alert(backup.exists(), name);
      }
      return Next::CONTINUE;
    }
    case S::DOWNLOADING_FILES:
      NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification());
      return Next::CONTINUE;
    case S::CLEANING_GEN3_PREFERENCES:
      preferences_->cleanup_preferences();
      return Next::CONTINUE;
    case S::MIGRATION_IS_COMPLETE:
      QLOG_INFO("Gen3 migration is complete");
      return Next::CONTINUE;
  }
  return Next::CONTINUE;
}

// The callback holds the migration weakly, so the subscription does not keep it alive, and a
// notification that arrives after its end does nothing. An existing subscription is left as it is.
void Gen3Migration::subscribe_to_status() {
  std::lock_guard lock(mutex_);
  if (subscription_) return;
  std::weak_ptr<Gen3Migration> weak = weak_from_this();
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kStatusSubscriber, [weak](const SyncAppStatusNotification& notification) {
        if (const auto migration = weak.lock()) migration->handle_status(notification.current_status());
      });
}

void Gen3Migration::unsubscribe_from_status(bool must_exist) {
  std::optional<Subscription> subscription;
  {
    std::lock_guard lock(mutex_);
    // Taking the subscription out under the lock means that of several concurrent callers just one
    // gets it. The notification center is called after the lock is released, so its own lock is
    // not taken while mutex_ is held here.
    subscription = std::exchange(subscription_, std::nullopt);
  }
  if (!subscription) {
    if (must_exist) {
      QLOG_ERROR("Unsubscribe from SyncAppStatusNotification failed. This error should never happen.");
      throw ValueError("Unsubscribe from SyncAppStatusNotification failed. This error should never happen.");
    }
    return;
  }
  NotificationCenter::get_shared_instance().unsubscribe(kStatusSubscriber, *subscription);
}

void Gen3Migration::handle_status(std::string_view status) {
  // The flag is set by the first request for the cache. A COMPLETE before that is ignored and the
  // subscription stays in place for a later one.
  if (status != SyncAppStatusValue::COMPLETE || !file_migration_started_) return;
  const S current = state();
  if (current != S::MIGRATING_FILES) {
    QLOG_ERROR("Received status change notification while not migrating (state = {}). This should never happen.",
               number(current));
    return;
  }
  // Unsubscribing doubles as the claim to start the worker: when two COMPLETE notifications race,
  // the second finds no subscription, gets the exception and leaves.
  try {
    unsubscribe_from_status(true);
  } catch (const std::exception&) {
    return;  // another COMPLETE took it first
  }
  // The late steps hash and remove files: on a worker, not under the notification center's lock.
  std::weak_ptr<Gen3Migration> weak = weak_from_this();
  auto thread = std::make_shared<SyncThread>(
      [weak] {
        if (const auto migration = weak.lock()) migration->run_late_steps();
      },
      std::string(kLateStepsThreadName), true);
  {
    std::lock_guard lock(mutex_);
    late_steps_thread_ = thread;
  }
  thread->start();
}

void Gen3Migration::run_late_steps() {
  // Waits for the mutex, where migrate_if_needed would give up: the subscription is already spent,
  // so no further COMPLETE would start the late steps in its place.
  std::lock_guard run(run_mutex_);
  if (state() != S::MIGRATING_FILES) return;  // a run of migrate_if_needed went on meanwhile
  run_states(S::REMOTE_LOG_SHA1_METRICS, S::MIGRATION_IS_COMPLETE);
}

bool Gen3Migration::wait_for_late_steps(Seconds timeout) {
  std::shared_ptr<SyncThread> thread;
  {
    std::lock_guard lock(mutex_);
    thread = late_steps_thread_;
  }
  if (!thread) return true;
  return thread->wait_for_end(timeout);
}

std::shared_ptr<LocalTreeContentCache> Gen3Migration::get_local_tree_content_cache() {
  // The exchange lets exactly one caller see false, so the started alert is posted at most once
  // per object, and only when files really are to be migrated.
  if (!file_migration_started_.exchange(true)) {
    const auto needed = files_need_migrating(false);
    if (needed && *needed) alert_manager_.show_started_alert(resuming_);
  }
  // The cache object outlives the migration, so the state is checked to keep a finished migration
  // from offering old files.
  if (!is_migrating()) return nullptr;
  std::lock_guard lock(mutex_);
  return cache_;
}

// Asks first for the content recorded under the path and checksum, then for a match by file name
// and checksum. A hit of either kind raises migrated_file_count_, and the second kind also raises
// its own counter.
std::optional<LocalContentCache::CachedItem> Gen3Migration::get_item_from_content_cache(
    const std::string& path, const std::string& checksum, SyncContentStream& /*content_stream*/) {
  const auto cache = get_local_tree_content_cache();
  if (!cache) return std::nullopt;
  // Packages exist only on the Mac, so the content stream's package flag plays no part here.
  LocalTreeContentCache::ContentPath found = cache->get_content_sys_path(path, checksum);
  if (!found.sys_path) {
    const auto [type, match] = cache->match_file_name_and_sha1(path, checksum);
    if (type == SHA1MatchType::MATCH_SHA1_AND_FILE_NAME) {
      ++file_name_sha1_match_count_;
      // Without a time: the file keeps its own (the local side hashes it again before it uses it).
      found = {.sys_path = match, .modification_time = std::nullopt};
    } else if (type == SHA1MatchType::MATCH_SHA1_ONLY) {
      // Counted for the metric only. With the same checksum under another name,
      // sha1_match_only_count_ goes up by one, found stays empty, and the caller gets none, so
      // migrated_file_count_ does not change.
      ++sha1_match_only_count_;
    }
  }
  if (!found.sys_path) return std::nullopt;
  ++migrated_file_count_;
  return LocalContentCache::CachedItem{.sys_path = *found.sys_path, .content_updated_at = found.modification_time};
}

}  // namespace quarn
