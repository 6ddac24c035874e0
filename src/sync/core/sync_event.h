// A sync event: one change seen on one side (the source side), to be replayed on the other side.
// The filter pipeline builds events and hands them to the source side's queue; an executor replays
// an event through the target side's sync API; a result object records the outcome and moves the
// event to its next state.
//
// Ownership: events are made by `SyncEvent::create` and owned by `std::shared_ptr<SyncEvent>`
// everywhere outside the queue's own graph; the notifications of a state change carry that pointer.
// Dependency edges (dependencies must finish before an event runs; dependants wait for it) are
// non-owning: the queue removes them before an event leaves it. An event that is destroyed with
// edges left removes them from the events on their other ends.
//
// Threads: an event has no lock of its own. Its state, edges and delete marks change only under the
// lock of the queue that holds it; executors and results read its fields and set the retry fields
// while it is IN_PROCESS, when no other thread changes it. The fields that the edge-free text form
// reads (state, API parameters, retry condition and count) are published through `published_mutex_`,
// a leaf held only to copy or replace a value, so that form may be taken on any thread; the full
// text form reads the edges and belongs under the queue lock.
// API parameters are immutable and replaced whole. The sequence counter is one atomic of the process.
//
// A state change posts `SyncEventStateChangedNotification` (and, for a file's CREATE or EDIT,
// `FileTransferProgressNotification`) synchronously on the thread that sets it, which holds the
// queue lock: listeners must not wait for threads that need that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "oracle/question.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/item_state.h"
#include "util/native_id.h"
#include "sync/core/retry_condition_details.h"
#include "sync/core/sync_event_api_parameters.h"
#include "sync/core/sync_event_state.h"
#include "util/sync_event_type.h"
#include "sync/core/sync_event_updated_fields.h"
#include "util/notification.h"
#include "util/tracking_number/trackable.h"

namespace quarn {

// (parent item id, name).
using ItemLocation = std::pair<std::optional<ItemID>, TriState<std::string>>;

// The next value of the process-wide event sequence counter (1 first).
std::int64_t next_sync_event_seq_no();

// The optional construction arguments of a sync event.
struct SyncEventOptions {
  bool new_source_item_state_shares_location_on_fs = false;
  std::optional<ItemLocation> old_location;  // required for MOVE
  std::optional<NativeID> old_native_id;
  std::optional<std::int64_t> seq_no;  // none: the next counter value
  std::optional<std::string> item_base_name;  // none: the new state's name
  std::optional<std::string_view> package_folder_transition;
  UtcTime analytics_time = UtcTime::min();
  std::optional<TrackingNumber> tracking_number;  // none: a new one
};

class SyncEvent final : public Trackable, public std::enable_shared_from_this<SyncEvent> {
  struct Passkey {};

 public:
  using Options = SyncEventOptions;

  // Asserts that the event is not an EDIT of a folder ("Sync Event cannot perform an edit on a
  // folder.") and that a MOVE has an old location. A MOVE whose old name equals the new name has
  // `name` NotChanged in its API parameters and updated fields; one whose old parent equals the new
  // parent has `parent_item_id` NotChanged.
  static std::shared_ptr<SyncEvent> create(std::string source_fs_adapter_id, std::string_view sync_event_type,
                                           std::shared_ptr<const ItemState> new_source_item_state,
                                           Options options = {});
  SyncEvent(Passkey, std::string source_fs_adapter_id, std::string_view sync_event_type,
            std::shared_ptr<const ItemState> new_source_item_state, Options options);
  ~SyncEvent();
  SyncEvent(const SyncEvent&) = delete;
  SyncEvent& operator=(const SyncEvent&) = delete;

  // ---- Read-only fields.
  const std::string& source_fs_adapter_id() const { return source_fs_adapter_id_; }
  std::string_view sync_event_type() const { return sync_event_type_; }
  std::int64_t seq_no() const { return seq_no_; }
  bool new_source_item_state_shares_location_on_fs() const { return shares_location_on_fs_; }
  const std::optional<ItemLocation>& old_location() const { return old_location_; }
  const std::optional<NativeID>& old_native_id() const { return old_native_id_; }
  const std::string& item_base_name() const { return item_base_name_; }
  const std::optional<std::string_view>& package_folder_transition() const { return package_folder_transition_; }
  UtcTime analytics_time() const { return analytics_time_; }
  // (parent item id, name) of the new source state at construction.
  const ItemLocation& new_location() const { return new_location_; }

  bool is_create() const { return sync_event_type_ == SyncEventType::CREATE; }
  bool is_delete() const { return sync_event_type_ == SyncEventType::DELETE; }
  bool is_parent_change() const { return sync_event_type_ == SyncEventType::MOVE; }
  // CREATE, RENAME or MOVE.
  bool occupies_new_location() const;
  // DELETE, RENAME or MOVE.
  bool does_free_location() const;
  // CREATE, or an EDIT whose old native id differs from the new state's.
  bool does_target_new_native_id() const;
  // DELETE, or the same EDIT test.
  bool does_free_native_id() const;

  // The new source state's item id; the new location's parent; the old location's parent.
  std::optional<ItemID> source_item_id() const { return new_source_item_state_->item_id(); }
  const std::optional<ItemID>& parent_item_id() const { return new_location_.first; }
  std::optional<ItemID> old_parent_item_id() const;

  // ---- Fields results change while the event is IN_PROCESS.
  const std::shared_ptr<const ItemState>& new_source_item_state() const { return new_source_item_state_; }
  void set_new_source_item_state(std::shared_ptr<const ItemState> state);
  const std::shared_ptr<const SyncEventUpdatedFields>& source_item_updated_fields() const {
    return source_item_updated_fields_;
  }
  void set_source_item_updated_fields(std::shared_ptr<const SyncEventUpdatedFields> fields);
  // The parameters for the target side; replaced whole, never changed in place.
  std::shared_ptr<const SyncEventAPIParameters> api_parameters() const {
    std::lock_guard guard(published_mutex_);
    return api_parameters_;
  }
  void set_api_parameters(std::shared_ptr<const SyncEventAPIParameters> parameters);

  int retry_count() const { return retry_count_.load(std::memory_order_relaxed); }
  void set_retry_count(int count) { retry_count_.store(count, std::memory_order_relaxed); }
  int retry_count_limit() const { return retry_count_limit_; }
  void set_retry_count_limit(int limit) { retry_count_limit_ = limit; }
  double retry_wait_time_total() const { return retry_wait_time_total_; }
  void set_retry_wait_time_total(double seconds) { retry_wait_time_total_ = seconds; }
  double retry_wait_time_total_limit() const { return retry_wait_time_total_limit_; }
  void set_retry_wait_time_total_limit(double seconds) { retry_wait_time_total_limit_ = seconds; }
  std::shared_ptr<const RetryConditionDetails> retry_condition_details() const {
    std::lock_guard guard(published_mutex_);
    return retry_condition_details_;
  }
  void set_retry_condition_details(std::shared_ptr<const RetryConditionDetails> details);
  const std::optional<ErrorInfo>& last_failure_error_info() const { return last_failure_error_info_; }
  void set_last_failure_error_info(std::optional<ErrorInfo> error_info) { last_failure_error_info_ = std::move(error_info); }
  // None until first used (counts as 0).
  const std::optional<int>& conflict_name_retry_count() const { return conflict_name_retry_count_; }
  void set_conflict_name_retry_count(int count) { conflict_name_retry_count_ = count; }
  // The consent answer of a folder removal, kept between retries (it may be filled in later).
  const AnswerPtr& has_user_consent_to_delete_folder() const { return has_user_consent_to_delete_folder_; }
  void set_has_user_consent_to_delete_folder(AnswerPtr consent) { has_user_consent_to_delete_folder_ = std::move(consent); }

  // ---- Top-down delete marks (changed under the queue lock).
  // ValueError "a non-deleted sync event cannot be a recursive delete" unless a DELETE.
  void mark_as_recursive_delete();
  // ValueError "a non-deleted sync event cannot be a top-level delete" unless a DELETE, and "The set
  // of items to delete should include itself" unless the set holds the event's own item id.
  void mark_as_top_level_delete(std::set<ItemID> item_ids_to_delete);
  // Clears the mark; the item set becomes empty.
  void clear_as_top_level_delete();
  bool is_top_level_delete() const { return is_top_level_delete_; }
  bool is_recursive_delete() const { return is_recursive_delete_; }
  const std::optional<std::set<ItemID>>& items_to_delete_for_top_level_delete() const { return items_to_delete_; }

  // ---- Dependency edges (changed and read under the queue lock).
  // Adds the edge "this depends on `other`" when forced or when `other` is earlier (smaller seq_no).
  void add_dependency_edge(SyncEvent& other, bool force_dependency = false);
  // Removes the edge between the two in both directions, each side only if present.
  void delete_dependency(SyncEvent& other);
  void delete_all_dependency_edges();
  void delete_all_dependant_edges();
  // Every dependant of `other` gets a forced edge to this event.
  void copy_dependants_from(const SyncEvent& other);
  std::size_t dependency_count() const { return dependencies_.size(); }
  bool depends_on(const SyncEvent& other) const { return dependencies_.contains(const_cast<SyncEvent*>(&other)); }
  // Snapshots, in sequence order.
  std::vector<std::shared_ptr<SyncEvent>> dependency_sync_events() const;
  std::vector<std::shared_ptr<SyncEvent>> dependant_sync_events() const;
  // The state of some dependency that is FAILED, or none.
  std::optional<SyncEventState> find_state_of_any_failed_dependency() const;

  // ---- State.
  SyncEventState event_state() const {
    std::lock_guard guard(published_mutex_);
    return event_state_;
  }
  // When the new state's text differs from the current one: checks the transition (assertion
  // "Invalid event state transition from {} to {}."), posts FILE_STARTED (entering UNPROCESSED) or
  // FILE_COMPLETED (entering SUCCEEDED, FAILED or NONE) for a file's CREATE or EDIT, stores the
  // state and posts `SyncEventStateChangedNotification`. The same text again does nothing at all.
  void set_event_state(const SyncEventState& new_state);

  // The merge with a later event on the same item: a new event in state NONE without edges.
  // ValueError "Cannot merge events on different items" when the source item ids differ.
  std::shared_ptr<SyncEvent> merge(const SyncEvent& later) const;

  // "ESN={}. TN: {}, {} [{}, {} {}{}]": sequence number, tracking number, upper-cased source adapter
  // name, type, API parameters, state, then " depends_on: [..]" and " dependants: [..]" (sequence
  // numbers, when there are any), " retry_condition: {}" and " retry_count: {}" (when set). Reads
  // the edges: under the queue lock only.
  std::string to_string() const;
  // The same without the edges; any thread.
  std::string to_string_without_edges() const;

 private:
  std::string text_form(bool with_edges) const;
  void remove_all_edges_on_destruction();

  const std::string source_fs_adapter_id_;
  const std::string_view sync_event_type_;
  const bool shares_location_on_fs_;
  const std::optional<ItemLocation> old_location_;
  const std::optional<NativeID> old_native_id_;
  const std::int64_t seq_no_;
  const std::string item_base_name_;
  const std::optional<std::string_view> package_folder_transition_;
  const UtcTime analytics_time_;
  const ItemLocation new_location_;

  std::shared_ptr<const ItemState> new_source_item_state_;
  std::shared_ptr<const SyncEventUpdatedFields> source_item_updated_fields_;
  // A leaf: guards the three published values below, held only to copy or replace one.
  mutable std::mutex published_mutex_;
  std::shared_ptr<const SyncEventAPIParameters> api_parameters_;           // guarded by published_mutex_
  SyncEventState event_state_;                                             // guarded by published_mutex_
  std::shared_ptr<const RetryConditionDetails> retry_condition_details_;  // guarded by published_mutex_

  std::atomic<int> retry_count_{0};
  int retry_count_limit_ = 0;
  double retry_wait_time_total_ = 0;
  double retry_wait_time_total_limit_ = 0;
  std::optional<ErrorInfo> last_failure_error_info_;
  std::optional<int> conflict_name_retry_count_;
  AnswerPtr has_user_consent_to_delete_folder_;

  bool is_top_level_delete_ = false;
  bool is_recursive_delete_ = false;
  std::optional<std::set<ItemID>> items_to_delete_;

  std::set<SyncEvent*> dependencies_;  // non-owning; guarded by the queue lock
  std::set<SyncEvent*> dependants_;    // non-owning; guarded by the queue lock
};

// Posted on every change of an event's state, on the thread that changed it.
class SyncEventStateChangedNotification final : public NotificationType<SyncEventStateChangedNotification> {
 public:
  static constexpr std::string_view class_name = "SyncEventStateChangedNotification";

  SyncEventStateChangedNotification(std::shared_ptr<SyncEvent> sync_event, SyncEventState new_event_state,
                                    SyncEventState old_event_state)
      : sync_event_(std::move(sync_event)),
        new_event_state_(std::move(new_event_state)),
        old_event_state_(std::move(old_event_state)) {}

  const std::shared_ptr<SyncEvent>& sync_event() const { return sync_event_; }
  const SyncEventState& new_event_state() const { return new_event_state_; }
  const SyncEventState& old_event_state() const { return old_event_state_; }

  // The same event (by identity) and fully equal states.
  auto fields() const { return std::tie(sync_event_, new_event_state_, old_event_state_); }
  // "{}(sync event {}, new event state {}, old event state {})" with the event's edge-free text.
  std::string to_string() const override;

 private:
  std::shared_ptr<SyncEvent> sync_event_;
  SyncEventState new_event_state_;
  SyncEventState old_event_state_;
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::SyncEvent> : fmt::formatter<std::string_view> {
  auto format(const quarn::SyncEvent& event, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(event.to_string_without_edges(), ctx);
  }
};
