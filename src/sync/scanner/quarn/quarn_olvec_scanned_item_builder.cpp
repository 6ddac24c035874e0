/*
 * Builds scanned items from typed events along two paths, one for locks and one for files and
 * folders. On both, a sequence id is offered to the shared map before the lock cache is changed,
 * so a stale event leaves the cache alone. The cache links the paths: lock events change it, and
 * later file events read their lock from it. A moved or restored file goes the other way, asking
 * the service for its lock and then correcting the cache.
 */
#include "sync/scanner/quarn/quarn_olvec_scanned_item_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

constexpr std::string_view kModule = "quarn_olvec_scanned_item_builder";

void record_lock_info_failure(std::string_view reason, std::map<std::string, std::string> tags) {
  // emplace does not overwrite, so a "reason" already among the tags would win; the callers here
  // use other keys.
  tags.emplace("reason", std::string(reason));
  record_app_metric(AppMetric{.metric_type = "GET_LOCK_INFO_FAILED", .module = std::string(kModule),
                              .extra_tags = std::move(tags)});
}

// The lock of a get_file_info answer; a missing key names itself.
struct LockAnswer {
  // Both fields empty means a file without a lock. A set missing_key means an unusable answer, so
  // it has to be tested before `lock` is believed.
  std::optional<LockState> lock;
  std::optional<std::string> missing_key;
};

LockAnswer read_lock(const nlohmann::json& item) {
  if (!item.is_object() || !item.contains("lock")) return {std::nullopt, "lock"};
  const nlohmann::json& lock = item["lock"];
  // A null lock and an empty map are good answers meaning no lock, whereas an answer without the
  // "lock" key is a failure.
  if (lock.is_null() || (lock.is_object() && lock.empty())) return {};
  if (!lock.is_object() || !lock.contains("id") || !lock["id"].is_string()) return {std::nullopt, "lock id"};
  if (!lock.contains("created_by") || !lock["created_by"].is_object()) return {std::nullopt, "created_by"};
  const nlohmann::json& owner = lock["created_by"];
  if (!owner.contains("id") || !owner["id"].is_string()) return {std::nullopt, "lock owner id"};
  return {LockState{lock["id"].get<std::string>(), owner["id"].get<std::string>()}, std::nullopt};
}

}  // namespace

QuarnOlvecScannedItemBuilder::QuarnOlvecScannedItemBuilder(NativeStateLookup shadow,
                                                           NativeIDToSequenceIDMap& sequence_ids,
                                                           QuarnLockItems& lock_items,
                                                           std::shared_ptr<QuarnServerAPI> api,
                                                           HeldItemLookup held_item)
    : shadow_(std::move(shadow)),
      sequence_ids_(sequence_ids),
      lock_items_(lock_items),
      lock_info_updater_(sequence_ids, lock_items),
      api_(std::move(api)),
      held_item_(std::move(held_item)) {}

QuarnScannedItemPtr QuarnOlvecScannedItemBuilder::generate_quarn_scanned_item(const QuarnItemOlvecEvent& event) {
  if (event.event_type() == "LOCK_CREATE" || event.event_type() == "LOCK_DESTROY") return lock_item(event);
  return file_or_folder_item(event);
}

std::optional<LockState> QuarnOlvecScannedItemBuilder::active_lock(const std::string& file_id) const {
  std::vector<LockState> locks = lock_items_.get_locks_on_file(file_id);
  if (locks.empty()) return std::nullopt;
  // Picks the same lock whatever order the cache lists them in. Ids compare as text, so "10" comes
  // before "9".
  return *std::min_element(locks.begin(), locks.end(),
                           [](const LockState& a, const LockState& b) { return a.lock_id < b.lock_id; });
}

QuarnScannedItemPtr QuarnOlvecScannedItemBuilder::file_or_folder_item(const QuarnItemOlvecEvent& event) {
  const NativeStatePtr& state = event.native_state();
  if (!state || !state->has_native_id()) {
    QLOG_WARNING("An Olvec event without a native state is dropped: {}", event.to_string());
    return nullptr;
  }
  const QuarnNativeID native_id = std::get<QuarnNativeID>(state->native_id());
  const std::optional<std::int64_t> sequence_id = event.sequence_id();
  // The call both tests and records. With 5 known, an event with 4 or 5 is dropped, while 6 passes
  // and becomes the known id. An event without a sequence id skips the test and goes on.
  if (sequence_id && !sequence_ids_.update_to_later_sequence_id(native_id, *sequence_id)) {
    const auto previous = sequence_ids_.get(native_id);
    QLOG_DEBUG("Dropping stale olvec event native state {} [seq_id={} prev_seq_id={}]", state->to_string(),
               *sequence_id, previous ? std::to_string(*previous) : std::string("None"));
    return nullptr;
  }
  NativeStatePtr result = state;
  NativeStateChanges lock_change;
  const bool moved_or_restored = event.event_type() == ItemOlvecEventType::ITEM_MOVE ||
                                 event.event_type() == ItemOlvecEventType::ITEM_UNDELETE_VIA_TRASH;
  if (state->is_file() && !state->deleted() && moved_or_restored) {
    lock_change.lock_state = TriState<LockState>(fetch_lock_state(native_id.quarn_id));
    result = state->copy_with_changes(lock_change);
    // Comes after the copy, since the updater has to see the fetched lock and not the one the
    // event carried.
    lock_info_updater_.update_lock_info(*result);
  } else {
    const std::optional<LockState> lock = state->is_file() ? active_lock(native_id.quarn_id) : std::nullopt;
    // The state is copied only if its lock differs. A folder is compared against no lock, so one
    // that it carries is removed.
    if (lock != state->lock_state()) {
      lock_change.lock_state = TriState<LockState>(lock);
      result = state->copy_with_changes(lock_change);
    }
  }
  return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, native_id, std::move(result),
                                                  sequence_id);
}

QuarnScannedItemPtr QuarnOlvecScannedItemBuilder::lock_item(const QuarnItemOlvecEvent& event) {
  const NativeStatePtr& state = event.native_state();
  const std::optional<LockState> lock = state ? state->lock_state() : std::nullopt;
  if (!lock) {
    QLOG_WARNING("A lock event without a lock is dropped: {}", event.to_string());
    return nullptr;
  }
  const bool created = event.event_type() == "LOCK_CREATE";
  // Without an id of its own, a creation counts as 0 and a destruction as 1. If the destruction is
  // seen first, the late creation offers 0 against a known 1 and is dropped, so the cache does not
  // regain a dead lock.
  const std::int64_t sequence_id = event.sequence_id().value_or(
      created ? QuarnLockSequenceID::LOCK_CREATE : QuarnLockSequenceID::LOCK_DESTROY);
  const QuarnNativeID lock_native_id(lock->lock_id, int{NativeItemType::LOCK});
  if (!sequence_ids_.update_to_later_sequence_id(lock_native_id, sequence_id)) {
    const auto previous = sequence_ids_.get(lock_native_id);
    QLOG_INFO("Dropping stale lock_state {} [seq_id={} prev_seq_id={}]", lock->to_string(), sequence_id,
              previous ? std::to_string(*previous) : std::string("None"));
    return nullptr;
  }
  std::optional<QuarnNativeID> file;
  if (state->has_native_id()) file = std::get<QuarnNativeID>(state->native_id());
  if (created) {
    if (!file) {
      QLOG_WARNING("A lock creation that names no file is dropped: {}", event.to_string());
      return nullptr;
    }
    lock_items_.add_lock_to_lock_item_cache(file->quarn_id, *lock);
  } else {
    // Needs only the lock id, so a destruction that names no file still updates the cache, though
    // it yields no item.
    lock_items_.delete_lock(lock->lock_id);
  }
  if (!file) return nullptr;
  // Read after the cache change: if locks "a" and "b" are on the file and "a" is destroyed, the
  // item carries "b" rather than none.
  const std::optional<LockState> active = active_lock(file->quarn_id);
  NativeStatePtr latest;
  // The look-up may be an empty function, which would throw if called. A held item without a
  // native state falls through to the shadow.
  if (const ScannedItemPtr held = held_item_ ? held_item_(NativeID(*file)) : nullptr) latest = held->native_state();
  if (!latest) latest = shadow_(NativeID(*file));
  // The cache has already taken the change, so a later event for this file can still pick up the
  // lock.
  if (!latest) return nullptr;
  NativeStateChanges lock_change;
  lock_change.lock_state = TriState<LockState>(active);
  // Carries the file's own sequence id; the one checked above belongs to the lock's native id.
  return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, *file,
                                                  latest->copy_with_changes(lock_change), sequence_ids_.get(*file));
}

std::optional<LockState> QuarnOlvecScannedItemBuilder::fetch_lock_state(const std::string& file_id) {
  for (int attempt = 0; attempt < MAX_LOCK_STATE_FETCH_ATTEMPTS; ++attempt) {
    const QuarnResult result = api_->get_file_info(file_id, {"lock"});
    if (!result.is_success()) {
      QLOG_WARNING("Quarn_api get_file_info failed. {}", result.failure_reason());
      record_lock_info_failure(GetLockInfoFailedReason::API_CALL_FAILED,
                               {{"failure_reason", std::string(result.failure_reason())}});
    } else {
      const LockAnswer answer = read_lock(result.quarn_item_json());
      // An answer of no lock is a success too and ends the attempts.
      if (!answer.missing_key) return answer.lock;
      record_lock_info_failure(GetLockInfoFailedReason::KEY_ERROR, {{"key", *answer.missing_key}});
      QLOG_ERROR("Quarn_api get_file_info failed to return a valid lock_state result. {}", *answer.missing_key);
    }
    QLOG_WARNING("Failed to get lock info for {} on attempt {}.", file_id, attempt);
  }
  // Throws because an empty result would be read as a file without a lock.
  throw OlvecScannedItemBuildFailure(fmt::format("The lock state of file {} could not be fetched", file_id));
}

}  // namespace quarn
