/*
 * Builds sync events from item states, links them into a dependency graph, moves them through
 * their states and merges two events on one item. The constructor derives the API parameters and
 * updated fields from the item state, and `merge` goes through that constructor again, so its
 * result gets freshly derived values. Each dependency is stored at both ends as a raw pointer,
 * which is why the edge methods change two sets together. A state change is checked first, then
 * stored under the mutex, and announced to listeners outside it.
 */
#include "sync/core/sync_event.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

std::atomic<std::int64_t> g_next_seq_no{1};

using F = ItemStateField;

// The sets are ordered by pointer address, so the numbers are sorted to give the same text on
// every run.
std::vector<std::int64_t> seq_nos(const std::set<SyncEvent*>& events) {
  std::vector<std::int64_t> numbers;
  numbers.reserve(events.size());
  for (const SyncEvent* event : events) numbers.push_back(event->seq_no());
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::vector<std::shared_ptr<SyncEvent>> snapshot(const std::set<SyncEvent*>& events) {
  std::vector<std::shared_ptr<SyncEvent>> taken;
  taken.reserve(events.size());
  // Turns the non-owning edge into shared ownership, so the caller may keep the events after the
  // edges are gone. It throws std::bad_weak_ptr for an event whose last owner has already let go.
  for (SyncEvent* event : events) taken.push_back(event->shared_from_this());
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a->seq_no() < b->seq_no(); });
  return taken;
}

// The member's own static text; a text that is no type fails an assertion.
std::string_view canonical_sync_event_type(std::string_view sync_event_type) {
  // The round trip from value to name to member swaps the caller's text for static text. The event
  // keeps only a string_view, which would dangle if it pointed into a caller's temporary string.
  auto name = enum_name<SyncEventType>(sync_event_type);
  quarn_assert(name.has_value(), "{} is not a sync event type", sync_event_type);
  return *enum_from_name<SyncEventType>(*name);
}

}  // namespace

// Relaxed order is enough because the counter publishes no other data; each caller still gets its
// own number, 1, then 2, and so on.
std::int64_t next_sync_event_seq_no() { return g_next_seq_no.fetch_add(1, std::memory_order_relaxed); }

// The private Passkey lets std::make_shared reach the public constructor while keeping outside
// callers on this path. Shared ownership is required, since state changes and snapshots call
// shared_from_this.
std::shared_ptr<SyncEvent> SyncEvent::create(std::string source_fs_adapter_id, std::string_view sync_event_type,
                                             std::shared_ptr<const ItemState> new_source_item_state, Options options) {
  return std::make_shared<SyncEvent>(Passkey{}, std::move(source_fs_adapter_id), sync_event_type,
                                     std::move(new_source_item_state), std::move(options));
}

// Members are initialised in declaration order, so the base name and the new location read the
// state argument before it is moved into its member. Those initialisers tolerate a null state only
// so that the assertion in the body can report it. A sequence number is drawn from the counter
// only when the options bring none.
SyncEvent::SyncEvent(Passkey, std::string source_fs_adapter_id, std::string_view sync_event_type,
                     std::shared_ptr<const ItemState> new_source_item_state, Options options)
    : Trackable(std::move(options.tracking_number)),
      source_fs_adapter_id_(std::move(source_fs_adapter_id)),
      sync_event_type_(canonical_sync_event_type(sync_event_type)),
      shares_location_on_fs_(options.new_source_item_state_shares_location_on_fs),
      old_location_(std::move(options.old_location)),
      old_native_id_(std::move(options.old_native_id)),
      seq_no_(options.seq_no ? *options.seq_no : next_sync_event_seq_no()),
      item_base_name_(options.item_base_name
                          ? *options.item_base_name
                          : (new_source_item_state && new_source_item_state->name().has_value()
                                 ? new_source_item_state->name().value()
                                 : std::string())),
      package_folder_transition_(options.package_folder_transition),
      analytics_time_(options.analytics_time),
      new_location_(new_source_item_state ? new_source_item_state->location() : ItemLocation{}),
      new_source_item_state_(std::move(new_source_item_state)),
      event_state_(SyncEventState::NONE) {
  quarn_assert(new_source_item_state_ != nullptr, "A sync event needs its new source item state");
  quarn_assert(!(sync_event_type_ == SyncEventType::EDIT && new_source_item_state_->item_type() == ItemType::FOLDER),
               "Sync Event cannot perform an edit on a folder.");

  // Both objects stay mutable until the MOVE adjustments are done, and are then handed over as
  // pointers to const.
  std::unique_ptr<SyncEventAPIParameters> parameters =
      make_sync_event_api_parameters(sync_event_type_, *new_source_item_state_);
  std::unique_ptr<SyncEventUpdatedFields> updated = new_source_item_state_->get_sync_event_updated_fields(sync_event_type_);
  // For example, a MOVE from (P, "a") to (P, "b") keeps its new name and gets an unchanged parent.
  // The two tests are independent, so a MOVE back to the same place has both fields unchanged.
  // Each mark goes into the updated fields and the parameters alike, to keep the two in agreement.
  if (sync_event_type_ == SyncEventType::MOVE) {
    quarn_assert(old_location_.has_value(), "A MOVE sync event needs its old location");
    // A pure rename reaches the target side as a move with an unchanged parent, a pure move as one
    // with an unchanged name.
    if (old_location_->second == new_source_item_state_->name()) {
      updated->set(F::NAME, NotChanged);
      parameters->set(F::NAME, NotChanged);
    }
    if (old_location_->first == new_source_item_state_->parent_item_id()) {
      updated->set(F::PARENT_ITEM_ID, NotChanged);
      parameters->set(F::PARENT_ITEM_ID, NotChanged);
    }
  }
  api_parameters_ = std::shared_ptr<const SyncEventAPIParameters>(std::move(parameters));
  source_item_updated_fields_ = std::shared_ptr<const SyncEventUpdatedFields>(std::move(updated));
}

SyncEvent::~SyncEvent() { remove_all_edges_on_destruction(); }

void SyncEvent::remove_all_edges_on_destruction() {
  // The queue removes edges before an event leaves; this keeps the other ends from pointing at a
  // destroyed event should one be left.
  for (SyncEvent* dependency : dependencies_) dependency->dependants_.erase(this);
  // Only the sets at the far ends shrink inside the loops. An event is never in its own sets,
  // because `add_dependency_edge` refuses that, so no set changes while it is being walked.
  for (SyncEvent* dependant : dependants_) dependant->dependencies_.erase(this);
  dependencies_.clear();
  dependants_.clear();
}

bool SyncEvent::occupies_new_location() const {
  return sync_event_type_ == SyncEventType::CREATE || sync_event_type_ == SyncEventType::RENAME ||
         sync_event_type_ == SyncEventType::MOVE;
}

// RENAME and MOVE also count in `occupies_new_location`, since they leave one location and take
// another.
bool SyncEvent::does_free_location() const {
  return sync_event_type_ == SyncEventType::DELETE || sync_event_type_ == SyncEventType::RENAME ||
         sync_event_type_ == SyncEventType::MOVE;
}

// An EDIT that replaces native id A with B both targets B and frees A, so it answers true here and
// in `does_free_native_id`. The comparison uses the current source state, so the answer can change
// after `set_new_source_item_state`.
bool SyncEvent::does_target_new_native_id() const {
  return is_create() ||
         (sync_event_type_ == SyncEventType::EDIT && old_native_id_ != native_id_of(*new_source_item_state_));
}

bool SyncEvent::does_free_native_id() const {
  return is_delete() ||
         (sync_event_type_ == SyncEventType::EDIT && old_native_id_ != native_id_of(*new_source_item_state_));
}

// None means either that there is no old location or that the old location has no parent id.
std::optional<ItemID> SyncEvent::old_parent_item_id() const {
  return old_location_ ? old_location_->first : std::nullopt;
}

// Replaces the state alone: `source_item_id` follows it, while the new location, base name,
// parameters and updated fields keep their earlier values.
void SyncEvent::set_new_source_item_state(std::shared_ptr<const ItemState> state) {
  quarn_assert(state != nullptr, "A sync event needs its new source item state");
  new_source_item_state_ = std::move(state);
}

void SyncEvent::set_source_item_updated_fields(std::shared_ptr<const SyncEventUpdatedFields> fields) {
  quarn_assert(fields != nullptr, "A sync event needs its source item's updated fields");
  source_item_updated_fields_ = std::move(fields);
}

void SyncEvent::set_api_parameters(std::shared_ptr<const SyncEventAPIParameters> parameters) {
  quarn_assert(parameters != nullptr, "A sync event needs its API parameters");
  std::lock_guard guard(published_mutex_);
  api_parameters_.swap(parameters);  // the old parameters are released after the guard
}

// Null is accepted and clears the details, which also drops them from the text form. The swap
// leaves the old value in the argument, so it is not destroyed while the mutex is held.
void SyncEvent::set_retry_condition_details(std::shared_ptr<const RetryConditionDetails> details) {
  std::lock_guard guard(published_mutex_);
  retry_condition_details_.swap(details);
}

// ---- Delete marks ----------------------------------------------------------------------------------

void SyncEvent::mark_as_recursive_delete() {
  if (!is_delete()) throw ValueError("a non-deleted sync event cannot be a recursive delete");
  is_recursive_delete_ = true;
}

void SyncEvent::mark_as_top_level_delete(std::set<ItemID> item_ids_to_delete) {
  if (!is_delete()) throw ValueError("a non-deleted sync event cannot be a top-level delete");
  // All checks come before the first write, so a refused call leaves the marks as they were. An
  // event without an item id is refused too.
  auto own = source_item_id();
  if (!own || !item_ids_to_delete.contains(*own)) throw ValueError("The set of items to delete should include itself");
  is_top_level_delete_ = true;
  items_to_delete_ = std::move(item_ids_to_delete);
}

void SyncEvent::clear_as_top_level_delete() {
  is_top_level_delete_ = false;
  // The set becomes empty rather than absent, so a cleared event differs from one that was never
  // marked. The recursive mark is left alone.
  items_to_delete_ = std::set<ItemID>{};
}

// ---- Dependency edges ------------------------------------------------------------------------------

void SyncEvent::add_dependency_edge(SyncEvent& other, bool force_dependency) {
  if (&other == this) return;
  // Unforced edges run only from a higher number to a lower one, so they cannot form a cycle by
  // themselves: #7 may depend on #5, but #5 asking for #7 is ignored. A forced edge skips this
  // test, and its caller must avoid cycles.
  if (!force_dependency && other.seq_no_ >= seq_no_) return;
  dependencies_.insert(&other);
  other.dependants_.insert(this);
  QLOG_DEBUG("Added dependency edge from sync event #{} to sync event #{}", seq_no_, other.seq_no_);
}

void SyncEvent::delete_dependency(SyncEvent& other) {
  dependencies_.erase(&other);
  other.dependants_.erase(this);
}

void SyncEvent::delete_all_dependency_edges() {
  if (dependencies_.empty()) return;
  // The numbers are taken before the set is cleared, because the log line needs them afterwards.
  const auto numbers = seq_nos(dependencies_);
  for (SyncEvent* dependency : dependencies_) dependency->dependants_.erase(this);
  dependencies_.clear();
  QLOG_DEBUG("Deleted dependency edges from sync event #{} to sync events {}", seq_no_, fmt::join(numbers, ", "));
}

void SyncEvent::delete_all_dependant_edges() {
  if (dependants_.empty()) return;
  const auto numbers = seq_nos(dependants_);
  for (SyncEvent* dependant : dependants_) dependant->dependencies_.erase(this);
  dependants_.clear();
  QLOG_DEBUG("Deleted dependant edges from events {} to preceding sync event #{}", fmt::join(numbers, ", "), seq_no_);
}

void SyncEvent::copy_dependants_from(const SyncEvent& other) {
  // A snapshot: adding edges to this event does not change `other`'s set, unless it is this event.
  const std::vector<SyncEvent*> dependants(other.dependants_.begin(), other.dependants_.end());
  // Forced because this event may have the higher number: if #5 depended on #3 and this is #8, the
  // order test would refuse the edge. Should this event itself be a dependant of `other`, the self
  // check skips it. The edges to `other` remain.
  for (SyncEvent* dependant : dependants) dependant->add_dependency_edge(*this, true);
}

std::vector<std::shared_ptr<SyncEvent>> SyncEvent::dependency_sync_events() const { return snapshot(dependencies_); }
std::vector<std::shared_ptr<SyncEvent>> SyncEvent::dependant_sync_events() const { return snapshot(dependants_); }

std::optional<SyncEventState> SyncEvent::find_state_of_any_failed_dependency() const {
  // The set is in address order, so when several dependencies have failed, which state is returned
  // is not fixed.
  for (const SyncEvent* dependency : dependencies_) {
    SyncEventState state = dependency->event_state();
    if (state.is(SyncEventState::FAILED)) return state;
  }
  return std::nullopt;
}

// ---- State -----------------------------------------------------------------------------------------

void SyncEvent::set_event_state(const SyncEventState& new_state) {
  // The state is read here and written further down under separate locks, so callers must
  // serialise state changes through the queue lock.
  const SyncEventState old_state = event_state();
  if (old_state.to_string() == new_state.to_string()) return;
  // Checked before any notification, so that a refused change announces nothing.
  quarn_assert(old_state.allows_transition_to(new_state), "Invalid event state transition from {} to {}.", old_state,
               new_state);

  const bool file_transfer = (sync_event_type_ == SyncEventType::CREATE || sync_event_type_ == SyncEventType::EDIT) &&
                             new_source_item_state_->item_type() == ItemType::FILE;
  auto& center = NotificationCenter::get_shared_instance();
  if (file_transfer) {
    std::optional<std::string_view> transfer;
    if (new_state.is(SyncEventState::UNPROCESSED)) {
      transfer = FileTransferEventType::FILE_STARTED;
    } else if (new_state.is(SyncEventState::SUCCEEDED) || new_state.is(SyncEventState::FAILED) ||
               new_state.is(SyncEventState::NONE)) {
      transfer = FileTransferEventType::FILE_COMPLETED;
    }
    // Other states, such as IN_PROCESS, leave `transfer` empty and post no transfer notification.
    // When one is posted, the event still holds its old state, and a missing item id or size is
    // reported as 0.
    if (transfer) {
      center.notify(FileTransferProgressNotification(source_fs_adapter_id_, *transfer,
                                                     source_item_id().value_or(ItemID(LocalItemID{0})),
                                                     new_source_item_state_->size().value_or(0), seq_no_));
    }
  }
  {
    // The guard ends before the next notification, because a listener that reads the state or text
    // of this event takes the same non-recursive mutex and would deadlock.
    std::lock_guard guard(published_mutex_);
    event_state_ = new_state;
  }
  center.notify(SyncEventStateChangedNotification(shared_from_this(), new_state, old_state));
}

// ---- Merge -----------------------------------------------------------------------------------------

std::shared_ptr<SyncEvent> SyncEvent::merge(const SyncEvent& later) const {
  if (source_item_id() != later.source_item_id()) throw ValueError("Cannot merge events on different items");
  // A later DELETE wins; otherwise the earlier type stays. CREATE #4 with EDIT #9 gives CREATE #4,
  // since an EDIT keeps the earlier number, while CREATE #4 with DELETE #9 gives DELETE #9.
  const std::string_view type = later.is_delete() ? SyncEventType::DELETE : sync_event_type_;
  const std::int64_t seq_no = later.sync_event_type_ == SyncEventType::EDIT ? seq_no_ : later.seq_no_;
  std::shared_ptr<const ItemState> merged_state =
      new_source_item_state_->copy_with_changes_from_updated_fields(*later.source_item_updated_fields_);

  Options options;
  // The flag describes a location, so it comes from the later event only if the merged state ended
  // up at that event's location.
  options.new_source_item_state_shares_location_on_fs =
      merged_state->location() == later.new_source_item_state_->location() ? later.shares_location_on_fs_
                                                                            : shares_location_on_fs_;
  // When the names differ the option stays empty, and the constructor falls back to the merged
  // state's name.
  if (merged_state->name() == later.new_source_item_state_->name()) options.item_base_name = later.item_base_name_;
  options.analytics_time = std::min(analytics_time_, later.analytics_time_);
  // The old values come from the earlier event because the merge spans both changes: a MOVE from A
  // to B and another from B to C become one from A to C.
  options.old_location = old_location_;
  options.old_native_id = old_native_id_;
  options.package_folder_transition = later.package_folder_transition_;
  options.seq_no = seq_no;
  options.tracking_number = quarn::tracking_number::merge(tracking_number(), later.tracking_number());

  auto merged = create(source_fs_adapter_id_, type, std::move(merged_state), std::move(options));
  // Either mark implies that `later` is a DELETE, so the merged event is one too and the marking
  // calls accept its type.
  if (later.is_top_level_delete_) {
    merged->mark_as_top_level_delete(later.items_to_delete_.value_or(std::set<ItemID>{}));
  } else if (later.is_recursive_delete_) {
    merged->mark_as_recursive_delete();
  }
  return merged;
}

// ---- Text forms ------------------------------------------------------------------------------------

std::string SyncEvent::text_form(bool with_edges) const {
  std::string extras;
  // Edges are read only on request, since they need the queue lock; the values below come from
  // atomics, locked copies or constant fields.
  if (with_edges) {
    if (!dependencies_.empty()) {
      fmt::format_to(std::back_inserter(extras), " {}: [{}]", "depends_on", fmt::join(seq_nos(dependencies_), ","));
    }
    if (!dependants_.empty()) {
      fmt::format_to(std::back_inserter(extras), " {}: [{}]", "dependants", fmt::join(seq_nos(dependants_), ","));
    }
  }
  if (auto details = retry_condition_details()) {
    fmt::format_to(std::back_inserter(extras), " retry_condition: {}", details->to_string());
  }
  if (int count = retry_count(); count != 0) fmt::format_to(std::back_inserter(extras), " retry_count: {}", count);
  auto parameters = api_parameters();
  // Each getter locks separately, so during a concurrent change the text may combine values from
  // different moments. An event #7 waiting for #3 and #5 after two retries ends in " depends_on:
  // [3,5] retry_count: 2]".
  return fmt::format("ESN={}. TN: {}, {} [{}, {} {}{}]", seq_no_, tracking_number(),
                     get_upper_adapter_name(source_fs_adapter_id_), sync_event_type_,
                     parameters ? parameters->to_string() : std::string("None"), event_state(), extras);
}

std::string SyncEvent::to_string() const { return text_form(true); }
std::string SyncEvent::to_string_without_edges() const { return text_form(false); }

// Uses the edge-free form so that a listener can format the notification without holding the queue
// lock.
std::string SyncEventStateChangedNotification::to_string() const {
  return fmt::format("{}(sync event {}, new event state {}, old event state {})", Notification::to_string(),
                     sync_event_ ? sync_event_->to_string_without_edges() : std::string("None"), new_event_state_,
                     old_event_state_);
}

}  // namespace quarn
