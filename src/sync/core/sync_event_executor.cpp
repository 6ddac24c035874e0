/*
 * Replays a change seen on one side of the sync on the opposite side, and runs the threads that do
 * so. An executor thread takes batches of events and gives each event to a short-lived Execution,
 * which finds the counterpart item in the last-sync store, builds the arguments and calls the
 * target side's API. The API's answer and the options set on the way go into a result object,
 * whose post-execution action runs before the result is returned. Expected failures travel as
 * answers with a reason, not as exceptions. The thread shares its state with the executor object
 * through a shared pointer.
 */
#include "sync/core/sync_event_executor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_event_queue.h"
#include "sync/core/sync_failure_reason.h"
#include "util/app_metric_sink.h"
#include "util/item_type.h"
#include "util/performance_events.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

using R = SyncFailureReason;
using F = ItemStateField;

constexpr std::string_view kModule = "sync_event_executor";

// Atomic because executors may be constructed on different threads. It is incremented before use,
// so the first one is "Executor-1".
std::atomic<int> executor_counter{0};

// Content read failures with these reasons reach the result unchanged; content_read_failure()
// rewrites all others to one of the two "opposite item" reasons.
constexpr std::array<std::string_view, 9> kPassOnReasons = {
    R::BAD_REQUEST_ERROR, R::COMMUNICATION_ERROR, R::FORBIDDEN_BY_PALISOR_POLICY,
    R::FORBIDDEN_BY_UNKNOWN_POLICY, R::ITEM_LOCKED, R::ITEM_LOCKED_AGAINST_DOWNLOADS,
    R::RATE_LIMIT, R::RETRY_AFTER, R::TRANSIENT_ERROR};

// A failed answer with no item data. `failing_side` is an adapter name, and callers choose the
// source or the target depending on where the cause lies.
FSAPIResult failed(std::string_view reason, const std::string& failing_side,
                   std::optional<ErrorInfo> error_info = std::nullopt) {
  return FSAPIResult(false, reason, nullptr, nullptr, std::move(error_info), failing_side);
}

// The kind (element 1) of the state's native id: a local state's `native_id`, a cloud state's id.
std::optional<int> native_item_kind(const ItemState& state) {
  // A NATIVE_ID that is empty or holds another type is no error: the look-up falls through to the
  // item id, and gives nullopt if that is not a QuarnNativeID either.
  if (state.has_field(F::NATIVE_ID)) {
    // The slot is kept in a local because `value` and `local` point into it.
    const FieldSlot slot = state.get_field(F::NATIVE_ID);
    if (const auto* value = slot.get()) {
      if (const auto* local = std::get_if<LocalNativeID>(value)) return local->native_item_type;
    }
  }
  const auto item_id = state.item_id();
  if (item_id) {
    if (const auto* quarn = std::get_if<QuarnNativeID>(&*item_id)) return quarn->native_item_type;
  }
  return std::nullopt;
}

// A record without the field, an empty slot and a value of another type all give nullopt, which
// respects() then treats as unlocked.
std::optional<LockState> lock_state_of(const FieldRecord& record) {
  if (!record.has_field(F::LOCK_STATE)) return std::nullopt;
  const FieldSlot& slot = record.get(F::LOCK_STATE);
  if (const auto* value = slot.get()) {
    if (const auto* lock = std::get_if<LockState>(value)) return *lock;
  }
  return std::nullopt;
}

std::string name_of(const ItemState& state) { return state.name().has_value() ? state.name().value() : std::string(); }

std::string id_text(const std::optional<ItemID>& item_id) { return item_id ? to_string(*item_id) : "None"; }

double seconds_between(UtcTime from, UtcTime to) { return std::chrono::duration<double>(to - from).count(); }

// The cast is needed because system_clock may tick finer than microseconds, and chrono does not
// convert to a coarser time point implicitly.
UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// One execution of one event: what the operations share.
class Execution {
 public:
  // The order of the member declarations matters here: target_id_ is derived from source_id_, and
  // both API references are looked up with those ids. The parameters are fetched once and held for
  // the whole run.
  Execution(const SyncEventExecutorContext& context, const std::shared_ptr<SyncEvent>& sync_event)
      : context_(context),
        event_(sync_event),
        source_id_(sync_event->source_fs_adapter_id()),
        target_id_(context.fs_sync_apis.opposite_key(source_id_)),
        source_api_(*context.fs_sync_apis[source_id_]),
        target_api_(*context.fs_sync_apis[target_id_]),
        store_(*context.last_sync_item_store),
        parameters_(sync_event->api_parameters()) {
    quarn_assert(parameters_ != nullptr, "A sync event needs its API parameters to run");
  }

  // Runs one operation, then builds the result. The operation must come first because it may
  // change options_, which the result factory reads. If it throws, no result is created and no
  // post-execution action runs.
  std::unique_ptr<SyncEventResult> run() {
    const std::string_view type = event_->sync_event_type();
    std::optional<FSAPIResult> answer;
    if (type == SyncEventType::CREATE)
      answer = create();
    else if (type == SyncEventType::DELETE)
      answer = remove();
    else if (type == SyncEventType::EDIT)
      answer = edit();
    else if (type == SyncEventType::MOVE || type == SyncEventType::RENAME)
      answer = move();
    else if (type == SyncEventType::LOCK_CHANGE)
      answer = lock_change();
    // A type that matches no branch leaves `answer` empty and is caught here, before the
    // dereference below.
    quarn_assert(answer.has_value(), "No operation for sync event type {}", type);
    auto result = context_.sync_event_result_factory->create(event_, *answer, options_);
    QLOG_INFO("Completed processing {} ESN={} on item_id {}. Sync event result: {}", type, event_->seq_no(),
              id_text(event_->source_item_id()), result->to_string());
    result->post_execution_action();
    return result;
  }

 private:
  const std::string& source_name() const { return source_api_.adapter_name(); }
  const std::string& target_name() const { return target_api_.adapter_name(); }
  const ItemState& source_state() const { return *event_->new_source_item_state(); }

  ItemID source_item_id() const {
    const auto item_id = event_->source_item_id();
    quarn_assert(item_id.has_value(), "A sync event's source item needs an item id");
    return *item_id;
  }

  // ---- Look-ups through the last-sync item store.
  std::shared_ptr<const ItemState> target_item_state() const {
    // Null means the store has no counterpart for the source item. Edit, move, delete and lock
    // change then answer ITEM_DELETED for the target side.
    auto target = store_.get_opposite_item_state_by_item_id(source_id_, source_item_id());
    if (target) {
      QLOG_DEBUG("Processing on {} sync event {}.\nItem mapping=[{}:{} <=> {}:{}]\nOpposite item state=[{}]",
                 target_name(), *event_, source_name(), id_text(event_->source_item_id()), target_name(),
                 id_text(target->item_id()), target->to_string());
    } else {
      QLOG_DEBUG("Processing on {} sync event {}.\nNo item mapping available", target_name(), *event_);
    }
    return target;
  }

  // NotChanged, the target parent's state, or empty when the parent has no mapping.
  TriState<std::shared_ptr<const ItemState>> target_parent_item_state() const {
    const std::string_view type = event_->sync_event_type();
    // Only these two records have a PARENT_ITEM_ID field among their parameters; a RENAME has none
    // to read.
    quarn_assert(type == SyncEventType::CREATE || type == SyncEventType::MOVE,
                 "Invalid event type of get_target_parent_item_state");
    const FieldSlot& parent = parameters_->get(F::PARENT_ITEM_ID);
    if (parent.is_not_changed()) {
      QLOG_DEBUG("Processing on {} sync event {}.\nParent item not changed", target_name(), *event_);
      return NotChanged;
    }
    std::shared_ptr<const ItemState> target_parent;
    std::optional<ItemID> parent_id;
    // An empty parent slot skips the look-up and ends in the same empty return as a parent without
    // a mapping, so callers handle both as one case.
    if (const auto* value = parent.get()) {
      parent_id = from_field_value<ItemID>(F::PARENT_ITEM_ID, *value);
      target_parent = store_.get_opposite_item_state_by_item_id(source_id_, *parent_id);
    }
    if (target_parent) {
      QLOG_DEBUG("Processing on {} sync event {}.\nItem mapping=[{}:{} <=> {}:{}]\nOpposite parent item state=[{}]",
                 target_name(), *event_, source_name(), id_text(parent_id), target_name(),
                 id_text(target_parent->item_id()), target_parent->to_string());
      return target_parent;
    }
    QLOG_DEBUG("Processing on {} sync event {}.\nNo parent item mapping available", target_name(), *event_);
    return {};
  }

  // No lock gives false. With a lock, the context's callback decides whether it binds, and without
  // a callback each lock does.
  bool respects(const std::optional<LockState>& lock) const {
    if (!lock) return false;
    return context_.respect_lock ? context_.respect_lock(lock) : true;
  }

  // Whether the source item's last-synced state carries a lock that binds the user.
  bool source_lock() const {
    // Reads the store rather than the event, whose parameters carry a lock state only for CREATE
    // and LOCK_CHANGE. An unknown item or a missing lock field counts as unlocked.
    const auto stored = store_.get_item_state_by_item_id(source_id_, source_item_id());
    if (!stored || !stored->has_field(F::LOCK_STATE)) return false;
    const FieldSlot slot = stored->get_field(F::LOCK_STATE);
    const auto* value = slot.get();
    const auto* lock = value ? std::get_if<LockState>(value) : nullptr;
    return respects(lock ? std::optional<LockState>(*lock) : std::nullopt);
  }

  // ---- Shared checks.
  std::optional<FSAPIResult> package_folder_transition_failure() const {
    if (!event_->package_folder_transition()) return std::nullopt;
    // The kind must be read together with the event type: a CREATE carries the kind the item
    // turned into, any other event the kind it had before.
    const auto kind = native_item_kind(source_state());
    const bool is_create = event_->is_create();
    const bool package = kind == NativeItemType::PACKAGE;
    const bool folder = kind == NativeItemType::FOLDER;
    std::string_view reason = R::UNEXPECTED_ERROR;
    // For example, a folder that became a package shows up as the DELETE of a folder or the CREATE
    // of a package, and both give the folder-to-package reason. The reverse pairs give the other
    // one, and a kind that is neither keeps UNEXPECTED_ERROR.
    if ((package && is_create) || (folder && !is_create)) {
      reason = R::TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED;
    } else if ((folder && is_create) || (package && !is_create)) {
      reason = R::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED;
    } else {
      QLOG_ERROR("Got an invalid package_folder_transition scenario. sync event: {}", *event_);
    }
    return failed(reason, target_name());
  }

  // The no-op path: nothing is touched, the store is not updated and no result metric is recorded.
  FSAPIResult no_op() {
    // These options take effect because run() passes options_ to the result factory only after the
    // operation has returned.
    options_.should_update_last_sync_item_store = false;
    options_.should_record_result_metric = false;
    return target_api_.no_op(std::nullopt);
  }

  // Restates a source-side failure from the target's point of view. ITEM_DELETED becomes
  // OPPOSITE_ITEM_DELETED and any other reason not on the pass-on list becomes
  // OPPOSITE_ITEM_NOT_FOUND. The original answer is kept inside the error info, so the real cause
  // is not lost.
  FSAPIResult content_read_failure(const FSAPIResult& stream_result) const {
    if (is_content_read_pass_on_reason(stream_result.failure_reason())) return stream_result;
    const std::string_view reason =
        stream_result.failure_reason() == R::ITEM_DELETED ? R::OPPOSITE_ITEM_DELETED : R::OPPOSITE_ITEM_NOT_FOUND;
    return failed(reason, source_name(), ErrorInfo(std::make_shared<const FSAPIResult>(stream_result)));
  }

  // Runs the target operation with the source side's unopened content stream; a failure of the
  // stream becomes the answer. The stream is closed whatever happens.
  template <typename Operation>
  FSAPIResult with_content_stream(Operation&& operation) {
    // Declared outside the try block so that each way out can close it. It is still null if
    // get_content_stream() itself throws, and close() accepts that.
    std::shared_ptr<SyncContentStream> stream;
    std::optional<FSAPIResult> answer;
    try {
      stream = source_api_.get_content_stream(source_item_id(), event_->seq_no());
      answer = operation(stream);
    } catch (const SyncContentStreamException& error) {
      answer = content_read_failure(*error.fs_api_result());
    } catch (...) {
      close(stream);
      throw;
    }
    close(stream);
    return *answer;
  }

  // A std::exception from closing is logged and dropped, so that it replaces neither an answer
  // already obtained nor an exception on its way to the caller.
  static void close(const std::shared_ptr<SyncContentStream>& stream) {
    if (!stream) return;
    try {
      stream->close();
    } catch (const std::exception& error) {
      QLOG_WARNING("Closing a content stream failed: {}", error.what());
    }
  }

  // ---- The operations.
  FSAPIResult create() {
    if (auto failure = package_folder_transition_failure()) return *failure;
    const ItemID item_id = source_item_id();
    // Must come before the store look-ups below, which would otherwise still see a mapping that
    // this call is there to clear.
    store_.clear_item_mapping_if_deleted(source_id_, item_id);

    // Delete race: the store still pairs the item with one that the target side no longer knows
    // (its delete was seen there, not yet stored).
    if (const auto target = store_.get_opposite_item_state_by_item_id(source_id_, item_id)) {
      // The store and the target's shadow are compared: a stored counterpart whose item id has no
      // native id in the shadow is gone on the target. The answer is a transient failure, not a
      // create against the outdated pairing.
      const auto target_item_id = target->item_id();
      if (target_item_id && !context_.logical_item_shadows[target_id_]->native_id_for_item_id(*target_item_id)) {
        QLOG_INFO("Failing the CREATE of {} for now: its counterpart on {} is deleted there and not yet stored",
                  name_of(source_state()), target_name());
        return failed(R::TRANSIENT_ERROR, source_name());
      }
    }

    const bool is_file = source_state().item_type() == ItemType::FILE;
    const auto native_id = native_id_of(source_state());
    // Only files whose source is the cloud side have a QuarnNativeID here. If the store already
    // knows that id, the file has been synced before, so creating it again would duplicate it on
    // the target.
    if (is_file && native_id && std::holds_alternative<QuarnNativeID>(*native_id) &&
        store_.get_item_by_native_id(source_id_, *native_id)) {
      QLOG_INFO("Ignoring repeat create of item {}, presuming it to be part of a create-create-merge",
                to_string(*native_id));
      AppMetric metric;
      metric.metric_type = "SYNC_CREATE_CREATE_MERGE";
      metric.module = std::string(kModule);
      metric.key_values["quarn_id"] = to_string(*native_id);
      record_app_metric(metric);
      return no_op();
    }

    const auto parent = target_parent_item_state();
    const FieldSlot& name = parameters_->get(F::NAME);
    const FieldSlot& checksum = parameters_->get(F::CHECKSUM);
    const FieldSlot& item_type = parameters_->get(F::ITEM_TYPE);
    // The lock comes from the event's own parameters, unlike in edit, move and delete, which ask
    // the store. An empty checksum stays nullopt, while an empty name becomes an empty string.
    CreateItemArguments arguments{
        .name = name.get() ? from_field_value<std::string>(F::NAME, *name.get()) : std::string(),
        .item_type = item_type.get() ? from_field_value<ItemType>(F::ITEM_TYPE, *item_type.get()) : ItemType::FILE,
        .checksum = checksum.get() ? std::optional<std::string>(from_field_value<std::string>(F::CHECKSUM, *checksum.get()))
                                   : std::nullopt,
        .is_locked = respects(lock_state_of(*parameters_)),
        .source_item_state = event_->new_source_item_state(),
    };
    // An item can be created only under a parent that has a counterpart on the target; without one
    // the event fails before any content is requested.
    if (!parent.has_value() || !parent.value() || !parent.value()->item_id()) return failed(R::PARENT_ITEM_DELETED, target_name());
    arguments.parent_item_id = *parent.value()->item_id();
    // Only files have content to transfer, so other item types are created without opening a
    // stream.
    if (arguments.item_type != ItemType::FILE) return target_api_.create_item(arguments);
    if (is_file && native_id && std::holds_alternative<QuarnNativeID>(*native_id)) {
      // Has to run before the stream is requested, since a successful pairing makes the download
      // unnecessary.
      if (auto paired = pair_with_sent_local_upload(arguments.parent_item_id, arguments.name)) return *paired;
    }
    return with_content_stream([&](const std::shared_ptr<SyncContentStream>& stream) {
      arguments.content_stream = stream;
      return target_api_.create_item(arguments);
    });
  }

  // The service's report of a file that a local CREATE at the same place sent, in a try whose
  // answer was lost: the two are one file. They are paired, with no download over the local file
  // or, once the user deleted it, in its place (the user's delete, queued behind that CREATE, then
  // deletes the file on the service too). While a local CREATE of that name is being executed (and
  // may be about to learn what it sent), the place counts as taken: the cloud side waits, as the
  // winner of a name conflict does.
  std::optional<FSAPIResult> pair_with_sent_local_upload(const ItemID& local_parent_id, const std::string& name) {
    // The target's queue is searched because a local CREATE has the local side as its source,
    // which is the target of this event.
    const auto& queues = context_.sync_event_result_factory->context()->sync_event_queues;
    // Without a checksum there is nothing to prove that the two files are the same, so the normal
    // create goes ahead.
    const auto checksum = source_state().checksum();
    if (!checksum || !queues.contains(target_id_)) return std::nullopt;
    bool in_process = false;
    std::shared_ptr<const ItemState> local_state;
    // The predicate reports through `in_process` and `local_state` as well as its return value:
    // true accepts the event, false rejects it as a candidate.
    const auto pending = queues[target_id_]->find_event_in_folder(local_parent_id, [&](const SyncEvent& event) {
      if (!event.is_create()) return false;
      const FieldValue* sent_name = event.api_parameters()->get(F::NAME).get();
      if (sent_name == nullptr || from_field_value<std::string>(F::NAME, *sent_name) != name) return false;
      // Tested before the checksum, so a CREATE of the same name that is being executed blocks the
      // place whatever its content is.
      in_process = event.event_state().is(SyncEventState::IN_PROCESS);
      if (in_process) return true;
      // Different content means another file that happens to share the name, so it must not be
      // paired with this one.
      if (sent_content_sha1(event) != checksum) return false;
      local_state = event.new_source_item_state();
      return true;
    });
    if (!pending) return std::nullopt;
    if (in_process) {
      QLOG_INFO("The CREATE of {} waits for {} ESN={}, which is creating an item of that name in the same place",
                name, target_name(), pending->seq_no());
      return failed(R::ITEM_NAME_IN_USE, target_name());
    }
    QLOG_INFO("The CREATE of {} is {} ESN={}'s own upload, whose answer was lost: the two are paired", name,
              target_name(), pending->seq_no());
    // Success is reported without calling the target API. The updated fields come from the local
    // CREATE's state, since that file already exists and is the counterpart.
    return FSAPIResult(true, R::NONE,
                       std::shared_ptr<const SyncEventUpdatedFields>(
                           local_state->get_sync_event_updated_fields(SyncEventType::CREATE)));
  }

  FSAPIResult edit() {
    const auto target = target_item_state();
    if (!target || !target->item_id()) return failed(R::ITEM_DELETED, target_name());
    if (target->item_type() != ItemType::FILE) {
      // The store pairs this file with a folder: nothing the target can be asked to do reconciles
      // that, so the event becomes a problem item.
      QLOG_ERROR("The stored counterpart of edit ESN={} on {} is not a file: {}", event_->seq_no(), target_name(),
                 target->to_string());
      return failed(R::UNEXPECTED_ERROR, target_name());
    }
    // The name is the target's stored one, not the source's, so an edit never carries a rename
    // along.
    EditItemArguments arguments{.item_id = *target->item_id(),
                                .old_item_state = target,
                                .name = name_of(*target),
                                .is_locked = source_lock(),
                                .source_item_state = event_->new_source_item_state()};
    return with_content_stream([&](const std::shared_ptr<SyncContentStream>& stream) {
      arguments.content_stream = stream;
      return target_api_.edit_item(arguments);
    });
  }

  // Serves both MOVE and RENAME. Only the parts that changed are filled in, so one API call can
  // change the parent, the name or both.
  FSAPIResult move() {
    const auto target = target_item_state();
    if (!target || !target->item_id()) return failed(R::ITEM_DELETED, target_name());
    MoveItemArguments arguments{.item_id = *target->item_id(), .is_locked = source_lock()};
    // This test also keeps a RENAME away from target_parent_item_state(), whose assertion would
    // reject it.
    if (event_->is_parent_change()) {
      const auto parent = target_parent_item_state();
      if (!parent.is_not_changed()) {
        if (!parent.has_value() || !parent.value() || !parent.value()->item_id())
          return failed(R::PARENT_ITEM_DELETED, target_name());
        arguments.new_parent_id = *parent.value()->item_id();
        arguments.old_parent_id = target->parent_item_id();
      }
    }
    const FieldSlot& name = parameters_->get(F::NAME);
    // A pure move has NotChanged here and leaves both names unset, whereas an empty slot does
    // count as a change and gives an empty new name.
    if (!name.is_not_changed()) {
      arguments.new_name = name.get() ? from_field_value<std::string>(F::NAME, *name.get()) : std::string();
      arguments.old_name = name_of(*target);
    }
    return target_api_.move_item(arguments);
  }

  FSAPIResult remove() {
    // Taken before the look-ups, so that their time counts as execution time and not as time spent
    // waiting.
    const UtcTime start = utc_now();
    // Checked first, so a recursive delete succeeds as a no-op even when the item has no
    // counterpart on the target.
    if (event_->is_recursive_delete()) {
      QLOG_INFO("ESN={}, No-op'ing a recursive delete", event_->seq_no());
      return no_op();
    }
    if (auto failure = package_folder_transition_failure()) return *failure;
    const auto target = target_item_state();
    if (!target || !target->item_id()) return failed(R::ITEM_DELETED, target_name());

    DeleteItemArguments arguments{.item_id = *target->item_id(),
                                  .old_item_state = target,
                                  .has_user_consent_to_delete_folder = event_->has_user_consent_to_delete_folder(),
                                  .is_locked = source_lock()};
    if (event_->is_top_level_delete() && event_->items_to_delete_for_top_level_delete()) {
      // Translates the source's item ids into the target's. Items without a counterpart are left
      // out: of three ids with one unmapped, two are passed on.
      std::set<ItemID> target_ids;
      for (const ItemID& item_id : *event_->items_to_delete_for_top_level_delete()) {
        const auto opposite = store_.get_opposite_item_state_by_item_id(source_id_, item_id);
        if (opposite && opposite->item_id()) target_ids.insert(*opposite->item_id());
      }
      arguments.items_to_delete_for_top_level_delete = std::move(target_ids);
    }
    // Looks up target ids, hence target_id_ here and not source_id_. It captures `this`, so it
    // must not be called once this Execution is gone.
    arguments.last_synced_item_state = [this](const ItemID& item_id) {
      return store_.get_item_state_by_item_id(target_id_, item_id);
    };
    // The callback may outlive the event, so it holds a weak reference: it does not keep the event
    // alive, and a consent that arrives too late is dropped.
    std::weak_ptr<SyncEvent> event = event_;
    arguments.set_has_user_consent_to_delete_folder_callback = [event](AnswerPtr consent) {
      if (auto held = event.lock()) held->set_has_user_consent_to_delete_folder(std::move(consent));
    };
    FSAPIResult answer = target_api_.delete_item(arguments);
    if (answer.succeeded()) {
      AppMetric metric;
      metric.metric_type = "PIPELINE_LATENCY";
      metric.module = std::string(kModule);
      // Two spans that meet at `start`: with a change at 10.0 s, a start at 12.5 s and an end at
      // 13.0 s, this one is 2.5 and the next 0.5. Failed deletes and no-ops are not recorded.
      metric.key_values["native_item_change_to_sync_event_exec_latency"] =
          seconds_between(event_->analytics_time(), start);
      metric.key_values["sync_event_exec_latency"] = seconds_between(start, utc_now());
      metric.extra_tags = {{"adapter_name", target_name()},
                           {"sync_event_type", std::string(event_->sync_event_type())}};
      record_app_metric(metric);
    }
    return answer;
  }

  FSAPIResult lock_change() {
    const auto target = target_item_state();
    if (!target || !target->item_id()) return failed(R::ITEM_DELETED, target_name());
    // Mutability is the opposite of a binding lock: a respected lock passes false, while an empty
    // lock state or one that does not bind the user passes true.
    return target_api_.set_item_mutability(*target->item_id(), !respects(lock_state_of(*parameters_)));
  }

  // The context and the event are held by reference, so the caller must keep both alive until
  // run() returns. The declaration order of the members below is also their initialisation order.
  const SyncEventExecutorContext& context_;
  const std::shared_ptr<SyncEvent>& event_;
  const std::string source_id_;
  const std::string target_id_;
  SyncSideAPI& source_api_;
  SyncSideAPI& target_api_;
  LastSyncItemStore& store_;
  const std::shared_ptr<const SyncEventAPIParameters> parameters_;
  SyncEventResultOptions options_;
};

}  // namespace

bool is_content_read_pass_on_reason(std::string_view failure_reason) {
  return std::find(kPassOnReasons.begin(), kPassOnReasons.end(), failure_reason) != kPassOnReasons.end();
}

std::unique_ptr<SyncEventResult> execute_sync_event(const SyncEventExecutorContext& context,
                                                    const std::shared_ptr<SyncEvent>& sync_event) {
  // Covers the whole execution, including the result's post-execution action, as both happen
  // inside run().
  QUARN_MARK_FUNCTION_AS_PERFORMANCE_EVENT();
  return Execution(context, sync_event).run();
}

// What the executor's thread holds: it outlives the executor object when a join gives up.
struct SyncEventExecutor::Shared {
  std::shared_ptr<const SyncEventExecutorContext> context;
  GetSyncEvents get_sync_events;
  std::string name;
  mutable std::mutex last_mutex;  // a leaf: guards last_sync_event
  std::shared_ptr<SyncEvent> last_sync_event;
};

SyncEventExecutor::SyncEventExecutor(std::string_view sync_event_executor_type, GetSyncEvents get_sync_events_callback,
                                     std::shared_ptr<const SyncEventExecutorContext> context)
    : sync_event_executor_type_(sync_event_executor_type),
      executor_id_(++executor_counter),
      name_(fmt::format("Executor-{}", executor_id_)),
      shared_(std::make_shared<Shared>()) {
  // Checked before the move below, which leaves the parameter null.
  quarn_assert(context != nullptr, "An executor needs its context");
  shared_->context = std::move(context);
  shared_->get_sync_events = std::move(get_sync_events_callback);
}

SyncEventExecutor::~SyncEventExecutor() = default;

void SyncEventExecutor::prefix_name(std::string_view prefix) {
  // start() copies the name into the shared state and the thread, so a later change would not
  // reach either.
  quarn_assert(thread_ == nullptr, "An executor is named before it starts");
  name_ = std::string(prefix) + name_;
}

void SyncEventExecutor::start() {
  // A second call does nothing, even after the thread has ended: an executor is started at most
  // once.
  if (thread_) return;
  // Written before the thread exists, which is why run() can read it without a lock.
  shared_->name = name_;
  // The lambda captures the shared state and not `this`, so the thread can go on running after the
  // executor object is destroyed.
  thread_ = std::make_shared<SyncThread>([shared = shared_] { run(shared); }, name_);
  thread_->start();
}

bool SyncEventExecutor::join(Seconds timeout) {
  // An executor that was never started has nothing to wait for and counts as ended.
  if (!thread_) return true;
  // A negative timeout becomes zero: -2 s, say from a deadline already passed, waits no longer
  // than 0 s.
  return thread_->wait_for_end(std::max(timeout, Seconds(0)));
}

bool SyncEventExecutor::is_alive() const { return thread_ && thread_->is_alive(); }

// Returns a shared pointer copied under the lock. It is null before the first event, and keeps
// pointing to the latest event after its execution has finished.
std::shared_ptr<SyncEvent> SyncEventExecutor::last_sync_event() const {
  std::lock_guard lock(shared_->last_mutex);
  return shared_->last_sync_event;
}

void SyncEventExecutor::run(const std::shared_ptr<Shared>& shared) {
  QLOG_INFO("{} thread starting up.", shared->name);
  while (true) {
    // Declared inside the loop so that the batch lives while its events are executed and is
    // destroyed before the next one is requested.
    std::optional<Batch> batch;
    try {
      batch.emplace(shared->get_sync_events());
    } catch (const QueueDisposedError&) {
      QLOG_INFO("{} thread shutting down.", shared->name);
      return;
    } catch (const QueuePausedError&) {
      continue;
    }
    for (const auto& sync_event : batch->item()) {
      {
        // The lock covers just the assignment, so last_sync_event() never has to wait for an
        // execution. Setting it first makes the event visible while it is still being processed.
        std::lock_guard lock(shared->last_mutex);
        shared->last_sync_event = sync_event;
      }
      execute_sync_event(*shared->context, sync_event);
    }
  }
}

}  // namespace quarn
