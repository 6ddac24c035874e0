/*
 * Decides how a sync event goes on after a conflict: a name already taken, or an item whose
 * version has moved on. `recover` tries its cases in a fixed order, and the one that applies
 * settles the event as succeeded, failed, ignored, or to be tried again at once or after a wait.
 * As a rule a change from the winning side is kept and retried, while one from the losing side
 * gives way by being merged, renamed, copied or dropped. The monitors' shadows, the last-sync
 * store and the sync APIs supply the facts for the choice.
 */
#include "sync/core/fs_conflict_failure.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/bounded_json.h"
#include "sync/core/sync_content_stream.h"
#include "platform/item_does_not_exist.h"
#include "sync/core/adapter_id.h"
#include "sync/core/conflict_fs_change_notification.h"
#include "sync/core/ignored_sync_result_updated_fields.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_event_queue.h"

namespace quarn {

namespace {

using R = SyncFailureReason;
using S = SyncEventState;
using F = ItemStateField;

// Execute the event again a little later.
struct RetryFailedSyncEvent {};

// The first item the service names in the way of a refused name (the error body's
// "context_info.conflicts"). Throws std::exception when the error carries none.
nlohmann::json first_conflict(const std::optional<ErrorInfo>& error_info) {
  // Absent error information and information of another kind both give null here, and so end in
  // the same exception.
  const auto* details = error_info ? std::get_if<ErrorDetails>(&*error_info) : nullptr;
  if (details == nullptr) throw std::out_of_range("no error details");
  const auto& body = details->at("response_data");
  const auto* text = std::get_if<std::string>(&body);
  if (text == nullptr) throw std::out_of_range("no response data");
  const nlohmann::json response = os::parse_bounded_json(*text);
  nlohmann::json conflicts = response.at("context_info").at("conflicts");
  // The body may carry a single conflict or a list of them. An empty list throws from `at`, which
  // the callers treat like any other missing detail.
  if (conflicts.is_array()) conflicts = conflicts.at(0);
  return conflicts;
}

// Whether the item the service names in the way has another name than the event's item (the
// service tells names apart without regard to case); false when the error names none.
bool conflict_is_spelt_otherwise(const std::optional<ErrorInfo>& error_info, const SyncEvent& sync_event) {
  std::string name;
  try {
    name = first_conflict(error_info).at("name").get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
  // The comparison is exact and takes any difference, not only one of case; that case is the cause
  // is concluded from the service having refused the name.
  if (name == sync_event.item_base_name()) return false;
  QLOG_INFO("ESN={} {} is refused for the service's item {}: a clash of names that differ in case",
            sync_event.seq_no(), sync_event.item_base_name(), name);
  return true;
}

}  // namespace

// ---- FSConflictFailure

bool FSConflictFailure::is_recovery_limit_exhausted() {
  // The count of tries alone does not end a change from the winning side: it goes on while the
  // losing side's monitor or queue still has work. A losing-side event whose recovery met
  // ITEM_NOT_FOUND waits for the monitor only, and other losing-side events go by the plain limit.
  const std::string& losing = local_adapter_id();
  if (is_winning_side(source_fs_adapter_id_))
    return !monitor(losing).has_work() && !queue(losing).has_work() && base_limit_exhausted();
  if (recovery_failure_reason_ == R::ITEM_NOT_FOUND) return !monitor(losing).has_work() && base_limit_exhausted();
  return base_limit_exhausted();
}

std::shared_ptr<const RetryConditionDetails> FSConflictFailure::get_retry_condition_for_winning_sync_event() const {
  // Each call makes its own back-off from the configuration, so events do not share their waiting
  // state.
  auto backoff = std::make_shared<Backoff>(make_backoff(config_.fs_conflict_failure_back_off));
  return std::make_shared<const RetryConditionDetails>(
      RetryCondition::RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE,
      std::map<std::string, RetryConditionDetail>{{"backoff", std::move(backoff)}});
}

// ---- NameInUse

NameInUse::NameInUse(std::shared_ptr<SyncEvent> sync_event, const FSAPIResult& fs_api_result,
                     std::shared_ptr<const SyncEventResultContext> context, SyncEventResultOptions options)
    : FSConflictFailure(std::move(sync_event), fs_api_result, std::move(context), options) {
  if (const auto& stream = fs_api_result_.content_stream()) {
    // The content this try sent, as the stream read it: the file may have changed or gone since.
    if (const auto sent = std::dynamic_pointer_cast<SyncContentStream>(stream); sent && sent->sha1()) {
      content_sha1_ = sent->sha1();
      return;
    }
    try {
      // Another kind of stream is read here, and started first if need be. A closed one is left
      // alone and a read error is only logged: the checksum then stays unset, and the merge check
      // looks for it elsewhere.
      if (!stream->is_started()) stream->start();
      if (!stream->is_closed()) content_sha1_ = pyfile_sha1(*stream);
    } catch (const std::exception& error) {
      QLOG_WARNING("Cannot read the content of ESN={} for its checksum: {}", sync_event_->seq_no(), error.what());
    }
  }
}

std::optional<std::string> NameInUse::source_content_sha1() const {
  // The execution closes its content stream before its result is judged, and a create refused
  // before its content was sent (the preflight's name check) never read it: the source's content
  // is read again, now, for the comparison.
  const auto item_id = sync_event_->source_item_id();
  const auto api = context_->fs_sync_apis.contains(source_fs_adapter_id_)
                       ? context_->fs_sync_apis[source_fs_adapter_id_]
                       : nullptr;
  // No item id, no API, no stream and a failed read all give no checksum; the merge check then
  // falls back on `sent_content_sha1`.
  if (!item_id || !api) return std::nullopt;
  try {
    const auto stream = api->get_content_stream(*item_id, sync_event_->seq_no());
    if (!stream) return std::nullopt;
    stream->start();
    std::optional<std::string> sha1 = pyfile_sha1(*stream);
    stream->close();
    return sha1;
  } catch (const std::exception& error) {
    QLOG_INFO("Cannot read the content of ESN={} for its checksum: {}", sync_event_->seq_no(), error.what());
    return std::nullopt;
  }
}

void NameInUse::recover() {
  quarn_assert(!sync_event_->is_delete(), "Name in use should not happen for delete");
  quarn_assert(!(sync_event_->sync_event_type() == SyncEventType::EDIT && is_winning_side(source_fs_adapter_id_)),
               "Name in use should not happen for quarn edit");
  // Cleared on each recovery, so that only a wait decided in this pass can hold off the retry
  // limit in `is_recovery_limit_exhausted`.
  waiting_for_possible_create_create_merge_ = false;
  if (handle_source_fs_allows_multiple_items_to_share_same_location()) return;
  if (is_losing_side(source_fs_adapter_id_) && conflict_is_spelt_otherwise(error_info_, *sync_event_)) {
    // The service's item in the way has another name ("case.txt" for "Case.txt": the service
    // tells names apart without regard to case, Linux does not). No echo of this change is on its
    // way: the clash is settled at once, as any other.
    handle_true_name_in_use();
    return;
  }
  // The merge check has to come before the rename in `handle_true_name_in_use`. A create whose
  // content already stands on the other side would otherwise end as two files with the same
  // content under different names.
  if (handle_possible_create_create_merge()) return;
  if (handle_local_edit()) return;
  handle_true_name_in_use();
}

bool NameInUse::is_recovery_limit_exhausted() {
  // Once the merge check has used up its time budget it returns false with the flag still cleared,
  // and from then on the usual limit applies again.
  if (waiting_for_possible_create_create_merge_) return false;
  return FSConflictFailure::is_recovery_limit_exhausted();
}

bool NameInUse::handle_source_fs_allows_multiple_items_to_share_same_location() {
  // The source holds several items at one location, so this one goes to the target under a
  // conflict name. This is tested before the question of which side wins, and so applies to both
  // sides.
  if (!sync_event_->new_source_item_state_shares_location_on_fs()) return false;
  recover_via_new_name_in_sync_event(*sync_event_);
  return true;
}

// Changes the name in the event alone. Unlike `recover_via_rename_of_source_item` it makes no
// `move_item` call on the source side.
void NameInUse::recover_via_new_name_in_sync_event(SyncEvent& sync_event) {
  const auto owner = context_->fs_sync_apis[source_fs_adapter_id_]->get_owner_name(*sync_event.new_source_item_state());
  const std::string new_name = get_item_conflict_name(sync_event, owner ? std::optional<std::string_view>(*owner)
                                                                        : std::nullopt);
  QLOG_INFO("Hit the recover via new name in sync event scenario.");
  change_name_for_sync_event(sync_event, new_name);
  establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately(), std::nullopt, true);
}

// Only a file created on the losing side can be merged. Anything else returns false, which hands
// the event to the next case in `recover`.
bool NameInUse::handle_possible_create_create_merge() {
  if (!sync_event_->is_create()) return false;
  if (sync_event_->new_source_item_state()->item_type() != ItemType::FILE) return false;
  if (!is_losing_side(source_fs_adapter_id_)) return false;
  return handle_possible_create_create_merge_losing_side();
}

// A type other than "file" counts as a folder, and so does an error without a usable type. In
// doubt no merge is tried, and the clash is handled as a plain name conflict.
bool NameInUse::error_response_indicates_conflict_with_folder() const {
  try {
    return first_conflict(error_info_).at("type").get<std::string>() != "file";
  } catch (const std::exception& error) {
    QLOG_WARNING("Data missing from error_info in the failed response: {}", error.what());
    return true;
  }
}

// Finds the target's counterpart of the event's parent. Null means that the event has no parent id
// or that no counterpart is stored; the shadow lookup answers a null with a retry.
std::shared_ptr<const ItemState> NameInUse::get_target_parent_item_state_from_lsis() const {
  const auto& parent = sync_event_->parent_item_id();
  if (!parent) return nullptr;
  return last_sync_item_store_.get_opposite_item_state_by_item_id(source_fs_adapter_id_, *parent);
}

// Has three outcomes. A single file is returned with its id. Several files give nullopt, since
// none can be chosen, and no merge follows. An unknown parent, or no file at the place yet, throws
// `RetryFailedSyncEvent`, because the shadow may still catch up.
std::optional<std::pair<ItemID, NativeStatePtr>> NameInUse::item_id_and_native_state_of_file_in_opposite_shadow_at_same_location(
    const std::shared_ptr<const ItemState>& target_parent_item_state) const {
  if (!target_parent_item_state || !target_parent_item_state->item_id()) throw RetryFailedSyncEvent{};
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> found;
  try {
    found = monitor(target_fs_adapter_id_)
                .get_all_native_states_by_parent_id_and_name(*target_parent_item_state->item_id(),
                                                             sync_event_->item_base_name());
  } catch (const logical_item_shadow::ItemNotFoundNoItem&) {
    throw RetryFailedSyncEvent{};
  }
  std::optional<std::pair<ItemID, NativeStatePtr>> file;
  int files = 0;
  for (const auto& [item_id, native_state] : found) {
    // Folders and entries without an id or state count neither as a match nor as a duplicate, so a
    // lone folder at the place still leads to a retry.
    if (!native_state || !native_state->is_file() || !item_id) continue;
    ++files;
    file = std::make_pair(*item_id, native_state);
  }
  if (files > 1) {
    QLOG_ERROR("There is more than 1 file at the same location. name: {}, parent: {}", sync_event_->item_base_name(),
               quarn::to_string(*target_parent_item_state->item_id()));
    return std::nullopt;
  }
  if (!file) throw RetryFailedSyncEvent{};
  QLOG_DEBUG("Found the file at the same location on the other side: {}", file->second->to_string());
  return file;
}

// The lookup goes by the target item's id, not by its location. A stored state means that the file
// was synced before and is not a new one to merge with.
bool NameInUse::location_exists_in_opposite_side_in_lsis(const ItemID& opposite_item_id) const {
  return last_sync_item_store_.get_item_state_by_item_id(target_fs_adapter_id_, opposite_item_id) != nullptr;
}

bool NameInUse::handle_possible_create_create_merge_losing_side() {
  if (error_response_indicates_conflict_with_folder()) return false;
  const auto target_parent = get_target_parent_item_state_from_lsis();
  std::optional<std::pair<ItemID, NativeStatePtr>> opposite;
  try {
    opposite = item_id_and_native_state_of_file_in_opposite_shadow_at_same_location(target_parent);
  } catch (const RetryFailedSyncEvent&) {
    // The cloud's report of its file comes through the event feed, whose reader may still be
    // backing off for minutes after an outage (the answer of an upload lost in the outage is the
    // common cause of this conflict). So the wait is bounded by the event's total wait time, not
    // by its count of tries, and the pause between tries doubles up to a minute: a cloud file
    // that never shows up still ends in a rename of the local file, never in a wait for ever.
    if (sync_event_->retry_wait_time_total() >= sync_event_->retry_wait_time_total_limit()) {
      QLOG_INFO("Possible Create-Create-Merge scenario for ESN={} waited its budget out; treating it as a name conflict",
                sync_event_->seq_no());
      return false;
    }
    QLOG_INFO("Possible Create-Create-Merge scenario. retrying the event in a bit, waiting for the Olvec event to "
              "arrive from Quarn");
    waiting_for_possible_create_create_merge_ = true;
    constexpr double kLongestMergeWait = 60.0;
    // The exponent is capped as well as the result, so a large count of tries cannot make the
    // power run away. With a configured wait of 2, retry counts of 0, 3 and 5 give 2, 16 and 60
    // seconds, the last cut down from 64.
    const double wait = std::min(config_.retry_wait_time * std::exp2(std::min(sync_event_->retry_count(), 16)),
                                 kLongestMergeWait);
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time(wait));
    return true;
  }
  if (!opposite) {
    QLOG_INFO("Not a Create-Create-Merge scenario. Likely the edge case of backend allowing multiple same-named items "
              "in a folder");
    return false;
  }
  const auto& [opposite_item_id, opposite_state] = *opposite;
  const auto paired_with = last_sync_item_store_.get_opposite_item_state_by_item_id(target_fs_adapter_id_, opposite_item_id);
  // Both directions must agree: the source item has a pair, and the file found is paired with this
  // very item. This has to be tested before the next case, which sees only that the file is in the
  // store and would send the event's own file into a conflict rename.
  if (source_item_is_paired() && paired_with && paired_with->item_id() == sync_event_->source_item_id()) {
    QLOG_INFO("ESN={} is paired with the service's file {} of the same place already; its create is done",
              sync_event_->seq_no(), quarn::to_string(opposite_item_id));
    ignore_sync_event_skip_lsis_update();
    return true;
  }
  if (location_exists_in_opposite_side_in_lsis(opposite_item_id)) {
    QLOG_INFO("Not a Create-Create-Merge scenario. There's already a sync'd item with the same parent/name");
    return false;
  }
  const auto opposite_checksum = opposite_state->checksum();
  // The source is read again only if there is a checksum to compare it with. The order is the
  // checksum taken in the constructor, then a new read, then the one known for the sent content.
  // If either side's checksum is still missing, the contents count as different.
  if (!content_sha1_ && opposite_checksum) content_sha1_ = source_content_sha1();
  if (!content_sha1_) content_sha1_ = sent_content_sha1(*sync_event_);
  if (!content_sha1_ || !opposite_checksum || *content_sha1_ != *opposite_checksum) {
    QLOG_INFO("Not a Create-Create-Merge scenario. Sha1s {} != {}", content_sha1_.value_or("None"),
              opposite_checksum.value_or("None"));
    return false;
  }
  QLOG_WARNING("Hit Create-Create-Merge scenario. This was Create from Local, so marking it as SUCCEEDED, opposite: {}, {}",
               quarn::to_string(opposite_item_id), opposite_state->to_string());
  // The file already on the target takes the place of the one the create would have made: its
  // state becomes the event's result, and the store update records the pair. `target_parent`
  // cannot be null here, since the lookup above throws for a null parent.
  const auto opposite_item_state = opposite_state->to_item_state(opposite_item_id, target_parent->item_id());
  target_item_updated_fields_ = std::make_shared<QuarnCreateUpdatedFields>(*opposite_item_state);
  should_update_lsis_ = true;
  establish_retry_conditions(S(S::SUCCEEDED), nullptr);
  return true;
}

// An edit from the losing side ends here as failed, without a retry condition, and so never
// reaches the rename of its source item below.
bool NameInUse::handle_local_edit() {
  if (sync_event_->sync_event_type() != SyncEventType::EDIT || !is_losing_side(source_fs_adapter_id_)) return false;
  establish_retry_conditions(S(S::FAILED), nullptr);
  return true;
}

bool NameInUse::handle_true_name_in_use() {
  // The winning side keeps its name and tries again later, which leaves the losing side time to
  // give way. The losing side gives way itself by renaming its own item.
  if (is_winning_side(source_fs_adapter_id_))
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_for_winning_sync_event());
  else
    recover_via_rename_of_source_item(*sync_event_);
  return true;
}

// Renames the item on the source side first, and puts the new name into the event only once that
// has succeeded. The event and the item therefore carry the same name when the event is tried
// again.
void NameInUse::recover_via_rename_of_source_item(SyncEvent& sync_event) {
  const std::string new_name = get_item_conflict_name(sync_event);
  const auto& state = sync_event.new_source_item_state();
  const std::string old_name = item_name(*state);
  const auto item_id = state->item_id();
  quarn_assert(item_id.has_value(), "A conflict rename needs the item id");
  // A rename in place: the parent is not changed.
  const FSAPIResult renamed = context_->fs_sync_apis[source_fs_adapter_id_]->move_item(
      MoveItemArguments{.item_id = *item_id, .new_name = new_name, .old_name = old_name});
  const std::string adapter = get_upper_adapter_name(source_fs_adapter_id_);
  if (renamed.succeeded()) {
    QLOG_INFO("{} renamed item {} from {} to {} to settle a name conflict", adapter, quarn::to_string(*item_id), old_name,
              new_name);
    send_conflict_fs_change_notification(old_name, new_name, ResolutionAction::RENAME);
    change_name_for_sync_event(sync_event, new_name, new_name);
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately(), std::nullopt, true);
    return;
  }
  const std::string_view reason = renamed.failure_reason();
  QLOG_INFO("{} could not rename item {} from {} to {} to settle a name conflict: {}", adapter, quarn::to_string(*item_id),
            old_name, new_name, reason);
  // On a failed rename the event keeps its old name. If the conflict name was taken too, the event
  // is tried again at once. If the source item has changed or gone in the meantime, the event is
  // out of date and fails. For other reasons it is tried again after a wait.
  if (reason == R::ITEM_NAME_IN_USE)
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately(), reason, true);
  else if (reason == R::VERSION_MISMATCH || reason == R::ITEM_DELETED)
    establish_retry_conditions(S(S::FAILED), nullptr, reason);
  else
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time(), reason);
}

// ---- VersionMismatch

std::optional<std::string_view> VersionMismatch::adjusted_failure_reason() {
  // Only a delete from the winning side gets another reason. A delete from the losing side gets
  // none, although `is_winning_sync_event` counts it as winning.
  if (sync_event_->is_delete() && is_winning_side(source_fs_adapter_id_)) return R::ITEM_DELETED;
  return std::nullopt;
}

// A delete counts as winning from either side, so it is retried and not dropped;
// `recover_for_losing_event` therefore has no branch for it.
bool VersionMismatch::is_winning_sync_event() const {
  return is_winning_side(source_fs_adapter_id_) || sync_event_->is_delete();
}

void VersionMismatch::recover() {
  if (is_winning_sync_event())
    recover_for_winning_event();
  else
    recover_for_losing_event();
}

void VersionMismatch::recover_for_winning_event() {
  establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_for_winning_sync_event());
}

// How a change gives way depends on what would be lost. An edit carries content, so it is first
// saved as a copy; a rename is simply dropped; a move may be settled in one part and retried in
// the other.
void VersionMismatch::recover_for_losing_event() {
  const std::string_view type = sync_event_->sync_event_type();
  if (type == SyncEventType::EDIT)
    recover_from_edit_conflict_losing_side();
  else if (type == SyncEventType::RENAME)
    ignore_sync_event();
  else if (type == SyncEventType::MOVE)
    recover_for_move_event_losing_side();
}

void VersionMismatch::recover_from_edit_conflict_losing_side() {
  auto [copied, copy_path] = create_copy_on_source_fs();
  // The event may be dropped only once the copy exists. Until then it stays up for retry, at once
  // if the copy's name was taken and otherwise after a wait, so that the edited content is not
  // given up.
  if (copied.succeeded()) {
    ignore_sync_event();
    return;
  }
  const std::string_view reason = copied.failure_reason();
  if (reason == R::ITEM_NAME_IN_USE)
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately(), reason, true);
  else
    establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), get_retry_condition_with_wait_time(), reason);
}

// A move can change the parent and the name in one event, and the mismatch may concern only one of
// them. Take an item moved from folder A to B and renamed from x to y: with MOVE_ONLY the new
// parent is given up and the retry carries only the rename to y. With FULL the whole event is
// ignored.
void VersionMismatch::recover_for_move_event_losing_side() {
  const auto* details = error_info_ ? std::get_if<ErrorDetails>(&*error_info_) : nullptr;
  // Stays unset when the detail is absent or is not text, which the first assertion below then
  // reports.
  std::string_view mismatch;
  if (details != nullptr) {
    if (const auto found = details->find("move_version_mismatch_type"); found != details->end())
      if (const auto* text = std::get_if<std::string>(&found->second)) mismatch = *text;
  }
  quarn_assert(enum_contains<MoveVersionMismatchType>(mismatch),
               "_error_info must contain the MoveVersionMismatchType for a VERSION_MISMATCH error on a move event");
  quarn_assert(mismatch != MoveVersionMismatchType::NONE,
               "MoveVersionMismatchType cannot be NONE for a VERSION_MISMATCH error on a move event");
  if (mismatch == MoveVersionMismatchType::FULL) {
    ignore_sync_event();
    return;
  }
  // The part that met the mismatch is settled now (the cloud keeps its version); the retry
  // carries only the other part.
  const std::string_view settled_now = mismatch == MoveVersionMismatchType::MOVE_ONLY ? F::PARENT_ITEM_ID : F::NAME;
  const std::string_view retried = mismatch == MoveVersionMismatchType::MOVE_ONLY ? F::NAME : F::PARENT_ITEM_ID;

  SyncEvent& event = *sync_event_;
  std::shared_ptr<const ItemState> target_state;
  if (const auto& item_id = event.source_item_id())
    target_state = last_sync_item_store_.get_opposite_item_state_by_item_id(source_fs_adapter_id_, *item_id);
  std::unique_ptr<SyncEventUpdatedFields> stored_source;
  // Copied before the event is changed below, because the same fields are needed twice: this copy
  // keeps the settled part for the last-sync store, while the one put back into the event keeps
  // the part to be retried.
  if (event.source_item_updated_fields()) stored_source = event.source_item_updated_fields()->clone();
  std::unique_ptr<SyncEventUpdatedFields> stored_target;
  // Works from the event as well, so it too must run before the settled part is taken out of it.
  if (target_state) stored_target = ignored_sync_result_updated_fields(event, target_state, last_sync_item_store_);

  if (event.source_item_updated_fields()) {
    auto retried_fields = event.source_item_updated_fields()->clone();
    retried_fields->set(settled_now, NotChanged);
    event.set_source_item_updated_fields(std::move(retried_fields));
  }
  // The API parameters must lose the same part as the updated fields; otherwise the retry would
  // ask for the settled change again.
  auto parameters = event.api_parameters()->clone();
  parameters->set(settled_now, NotChanged);
  event.set_api_parameters(std::move(parameters));

  // The part to be retried has not taken place on the target yet. Left in these fields, it would
  // go into the last-sync store as if it had.
  if (stored_source) stored_source->set(retried, NotChanged);
  if (stored_target) stored_target->set(retried, NotChanged);
  source_item_updated_fields_ = std::move(stored_source);
  target_item_updated_fields_ = std::move(stored_target);
  // The store is updated with both sides or not at all. Without a stored counterpart on the target
  // the update is skipped, and the retry goes ahead all the same.
  should_update_lsis_ = source_item_updated_fields_ && target_item_updated_fields_;
  establish_retry_conditions(S(S::UNPROCESSED_FOR_RETRY), retry_immediately(), std::nullopt, true);
}

}  // namespace quarn
