// What a finished execution does next: the engine's one place of failure policy. After an executor
// has applied a sync event to the other side, it makes a result from the event and the operation's
// `FSAPIResult` through `SyncEventResultFactory` and calls `post_execution_action()`, which
//
//   1. records the metric SYNC_EVENT_RESULT;
//   2. on failure tries the recovery of the failure reason's class (wait, rename or copy the losing
//      item, count the event as done) within the event's retry budget: 3 retries and 3600 s waited
//      (`conflict.max_retry_count`, `conflict.max_retry_wait_time_in_seconds`), renewed when a
//      recovery applied a corrective measure;
//   3. after a successful DELETE lets the other side's queue retry its failed events on the item;
//   4. writes both sides' new states to the last-sync item store;
//   5. hands the new state (SUCCEEDED, FAILED, or UNPROCESSED_FOR_RETRY with a retry condition) to
//      the event's queue.
//
// Conflicts follow one rule: the cloud side wins, the local side loses. The conflict classes
// (NameInUse, VersionMismatch) are in fs_conflict_failure.h; every reason of `SyncFailureReason`
// maps to exactly one class.
//
// Conflict names carry a suffix (the login name, or an owner's display name from the service):
// it is reduced to one valid path component first, and every path the result writes on the local
// side is checked to lie below the sync root. A conflict copy never replaces an existing file.
//
// One result per execution, dropped after `post_execution_action()`; what lasts between executions
// (retry counters and limits, the conflict-name counter, the retry condition) lives on the event.
// Runs on the executor thread while the event is IN_PROCESS; the store, the queues and the monitors
// guard themselves; the result holds no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "conf/base.h"
#include "desktop_utils/backoff.h"
#include "desktop_utils/factory.h"
#include "desktop_utils/pair_dict.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/retry_condition_details.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_state.h"
#include "sync/core/sync_side_api.h"
#include "sync/core/sync_side_monitor.h"

namespace quarn {

class LocalOSFS;
class SyncEventQueue;

// The conflict-recovery settings (the engine settings' "conflict" section, short keys) and the two
// back-off triples of the process configuration.
struct ConflictRecoveryConfig {
  int max_retry_count = 3;
  double max_retry_wait_time_in_seconds = 3600;
  double retry_wait_time = 3;
  double max_retry_after_wait_time = 15;
  double poll_wait_time = 1;
  std::string name_suffix;  // the signed-in user's login name
  BackOffSpecs sync_event_rate_limit{1.0, 1.5, 60.0};           // sync_event.rate_limit
  BackOffSpecs fs_conflict_failure_back_off{1.0, 5.0, 1800.0};  // fs_conflict_failure.back_off
};

// Everything the engine assembly binds into the factory. Shared, immutable after construction.
struct SyncEventResultContext {
  ConflictRecoveryConfig config;
  std::shared_ptr<LastSyncItemStore> last_sync_item_store;
  std::pair<std::string, std::string> fs_adapter_ids;  // (local, cloud)
  PairDict<std::string, std::shared_ptr<SyncSideMonitor>> fs_monitors;
  PairDict<std::string, std::shared_ptr<SyncEventQueue>> sync_event_queues;
  PairDict<std::string, std::shared_ptr<SyncSideAPI>> fs_sync_apis;
  std::shared_ptr<const LocalOSFS> local_os_fs;  // rooted at the sync root
  std::function<UtcTime()> utc_now;              // none: the system clock
  Backoff::RandomSource random_source;           // the back-offs' jitter; none: the default
};

struct SyncEventResultOptions {
  std::optional<bool> should_update_last_sync_item_store;  // none: whether the execution succeeded
  bool should_record_result_metric = true;
};

// The suffix reduced to one path component: no separators, NUL or control characters, no leading
// or trailing dots and blanks, at most `kMaxConflictSuffixBytes` bytes (cut at a character
// boundary). Empty when nothing is left.
inline constexpr std::size_t kMaxConflictSuffixBytes = 64;
std::string sanitize_conflict_name_suffix(std::string_view suffix);

class SyncEventResult {
 public:
  SyncEventResult(std::shared_ptr<SyncEvent> sync_event, const FSAPIResult& fs_api_result,
                  std::shared_ptr<const SyncEventResultContext> context, SyncEventResultOptions options);
  virtual ~SyncEventResult() = default;
  SyncEventResult(const SyncEventResult&) = delete;
  SyncEventResult& operator=(const SyncEventResult&) = delete;

  static std::string_view get_factory_key_for(const std::shared_ptr<SyncEvent>&, const FSAPIResult& sync_result,
                                              const std::shared_ptr<const SyncEventResultContext>&,
                                              const SyncEventResultOptions&) {
    return sync_result.failure_reason();
  }

  virtual std::string_view class_name() const = 0;

  void post_execution_action();

  const std::optional<std::string_view>& recovery_failure_reason() const { return recovery_failure_reason_; }
  // What the execution ended in (read after `post_execution_action`).
  const SyncEventState& new_event_state() const { return new_event_state_; }
  const std::shared_ptr<const RetryConditionDetails>& retry_condition_details() const {
    return retry_condition_details_;
  }
  std::string_view failure_reason() const { return failure_reason_; }

  // "{class}: SUCCESS" or "{class}: FAILED {reason}", then " Error info=[{}]" when there is any.
  std::string to_string() const;

 protected:
  // ---- What a class overrides.
  virtual void recover() {}
  virtual bool is_recovery_limit_exhausted();
  virtual std::optional<std::string_view> adjusted_failure_reason() { return std::nullopt; }

  // ---- Shared operations.
  void establish_retry_conditions(const SyncEventState& new_sync_event_state,
                                  std::shared_ptr<const RetryConditionDetails> retry_condition_details,
                                  std::optional<std::string_view> recovery_failure_reason = std::nullopt,
                                  bool have_corrective_measures_been_applied = false);
  std::shared_ptr<const RetryConditionDetails> get_retry_condition_with_wait_time(
      std::optional<double> wait_time = std::nullopt) const;
  std::shared_ptr<const RetryConditionDetails> retry_immediately() const;
  // The next conflict name of the event (its counter grows by one); the suffix is sanitised and
  // defaults to the configured one.
  std::string get_item_conflict_name(SyncEvent& sync_event, std::optional<std::string_view> conflict_suffix = {});
  // The losing side's conflict copy: (result, relative path of the copy or of an identical
  // previous copy).
  std::pair<FSAPIResult, std::optional<std::string>> create_copy_on_source_fs();
  bool is_winning_side(std::string_view fs_adapter_id) const { return fs_adapter_id == context_->fs_adapter_ids.second; }
  bool is_losing_side(std::string_view fs_adapter_id) const { return !is_winning_side(fs_adapter_id); }
  void change_name_for_sync_event(SyncEvent& sync_event, const std::string& target_item_name,
                                  const std::optional<std::string>& source_item_name = std::nullopt);
  void ignore_sync_event();
  void ignore_sync_event_skip_lsis_update();
  void send_conflict_fs_change_notification(const std::string& old_name, const std::string& new_name,
                                            std::string_view resolution_action, bool reusing_previous_instance = false);
  // The state's name, or "" when it has none.
  static std::string item_name(const ItemState& state);
  // Retry count or waited total at its limit.
  bool base_limit_exhausted() const;
  // Whether the last-sync store pairs the event's own item with a live item of the other side
  // already (a create settled by the pairing of both sides' copies of one content).
  bool source_item_is_paired() const;
  // The DELETE record of `state` marked deleted.
  static std::shared_ptr<const SyncEventUpdatedFields> deleted_fields(const ItemState& state);
  Backoff make_backoff(const BackOffSpecs& specs) const;

  const std::string& local_adapter_id() const { return context_->fs_adapter_ids.first; }
  SyncSideMonitor& monitor(std::string_view fs_adapter_id) const { return *context_->fs_monitors[std::string(fs_adapter_id)]; }
  SyncEventQueue& queue(std::string_view fs_adapter_id) const;

  std::shared_ptr<SyncEvent> sync_event_;
  const FSAPIResult fs_api_result_;
  const std::shared_ptr<const SyncEventResultContext> context_;
  const ConflictRecoveryConfig& config_;
  LastSyncItemStore& last_sync_item_store_;

  std::string_view failure_reason_;
  bool is_success_;
  std::optional<ErrorInfo> error_info_;
  std::optional<std::string> failure_source_fs_name_;
  std::shared_ptr<const SyncEventUpdatedFields> target_item_updated_fields_;
  std::string source_fs_adapter_id_;
  std::shared_ptr<const SyncEventUpdatedFields> source_item_updated_fields_;
  std::string target_fs_adapter_id_;
  SyncEventState new_event_state_;
  std::shared_ptr<const RetryConditionDetails> retry_condition_details_;
  std::optional<std::string_view> recovery_failure_reason_;
  bool should_update_lsis_;
  const bool should_record_result_metric_;

 private:
  void remember_sent_content();
  void attempt_recovery();
  void clean_up_after_success();
  void update_last_sync_item_store();
  void update_queue();
  void record_result_metric() const;
};

using SyncEventResultFamily = Factory<SyncEventResult, std::shared_ptr<SyncEvent>, const FSAPIResult&,
                                      std::shared_ptr<const SyncEventResultContext>, SyncEventResultOptions>;

// The factory over every failure reason, bound to the engine's context: an executor calls
// `create(event, result)` (with the options for a no-op execution).
class SyncEventResultFactory {
 public:
  explicit SyncEventResultFactory(std::shared_ptr<const SyncEventResultContext> context);

  std::unique_ptr<SyncEventResult> create(std::shared_ptr<SyncEvent> sync_event, const FSAPIResult& fs_api_result,
                                          SyncEventResultOptions options = {}) const;
  const std::shared_ptr<const SyncEventResultContext>& context() const { return context_; }

 private:
  std::shared_ptr<const SyncEventResultContext> context_;
};

// For a local file's CREATE: the SHA-1 of the content that a failed try of it sent to the service,
// which may hold that upload all the same (when only the answer was lost); none before such a try.
// Kept as the event's checksum parameter, which the upload itself does not read.
std::optional<std::string> sent_content_sha1(const SyncEvent& sync_event);

// The class registry (every reason once), shared by every bound factory.
const SyncEventResultFamily& sync_event_result_family();

}  // namespace quarn
