// The two results that settle conflicts between the sides, by the engine's rule: the cloud side
// wins, the local side loses. A winning event only waits (`RATE_LIMIT_UNLESS_OPPOSITE_SIDE_IS_IDLE`
// with the `fs_conflict_failure.back_off` back-off: 1, 5, 25 ... s, at most 1800 s handed out, at
// once when the losing side is idle); a losing event resolves the conflict on its own side.
//
// - `NameInUse` (ITEM_NAME_IN_USE): a location the cloud shares between items gets a new target
//   name with the owner's name; a local CREATE of a file whose twin (same SHA-1) is already in the
//   cloud folder is recorded as synced without an upload, waiting 3 s at a time (within the event's
//   normal budget) for the cloud's report of that file; a local EDIT stays failed; otherwise the
//   local item is renamed to "{name} ({login}){ext}", then " 2", " 3" ... and the event retried.
// - `VersionMismatch` (VERSION_MISMATCH): a DELETE always wins; a losing EDIT leaves a conflict copy
//   (reusing an identical previous copy) and counts as done; a losing RENAME counts as done; a
//   losing MOVE is split by the mismatch type in the error info (FULL: counted as done; MOVE_ONLY:
//   the retry only renames; RENAME_ONLY: the retry only moves).
//
// Runs on the executor thread of the event, as every `SyncEventResult`.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sync/core/sync_event_result.h"

namespace quarn {

class FSConflictFailure : public SyncEventResult {
 public:
  using SyncEventResult::SyncEventResult;

 protected:
  // The winner waits while the losing side may still be busy with its half; a loser whose recovery
  // met ITEM_NOT_FOUND waits while its own monitor is busy; otherwise the base budget.
  bool is_recovery_limit_exhausted() override;
  std::shared_ptr<const RetryConditionDetails> get_retry_condition_for_winning_sync_event() const;
};

class NameInUse final : public FSConflictFailure {
 public:
  static constexpr std::string_view kClassName = "NameInUse";
  NameInUse(std::shared_ptr<SyncEvent> sync_event, const FSAPIResult& fs_api_result,
            std::shared_ptr<const SyncEventResultContext> context, SyncEventResultOptions options);
  std::string_view class_name() const override { return kClassName; }

 protected:
  void recover() override;
  bool is_recovery_limit_exhausted() override;

 private:
  bool handle_source_fs_allows_multiple_items_to_share_same_location();
  bool handle_possible_create_create_merge();
  bool handle_possible_create_create_merge_losing_side();
  bool handle_local_edit();
  bool handle_true_name_in_use();
  void recover_via_new_name_in_sync_event(SyncEvent& sync_event);
  void recover_via_rename_of_source_item(SyncEvent& sync_event);
  bool error_response_indicates_conflict_with_folder() const;
  std::shared_ptr<const ItemState> get_target_parent_item_state_from_lsis() const;
  // (opposite item id, native state) of the one file at the event's location on the other side;
  // none when there are several; raises RetryFailedSyncEvent when there is none yet.
  std::optional<std::pair<ItemID, NativeStatePtr>> item_id_and_native_state_of_file_in_opposite_shadow_at_same_location(
      const std::shared_ptr<const ItemState>& target_parent_item_state) const;
  bool location_exists_in_opposite_side_in_lsis(const ItemID& opposite_item_id) const;
  // The SHA-1 of the source item's content as it is now, read through the source side; none when
  // it cannot be read.
  std::optional<std::string> source_content_sha1() const;

  std::optional<std::string> content_sha1_;
  bool waiting_for_possible_create_create_merge_ = false;
};

class VersionMismatch final : public FSConflictFailure {
 public:
  static constexpr std::string_view kClassName = "VersionMismatch";
  using FSConflictFailure::FSConflictFailure;
  std::string_view class_name() const override { return kClassName; }

 protected:
  std::optional<std::string_view> adjusted_failure_reason() override;
  void recover() override;

 private:
  bool is_winning_sync_event() const;
  void recover_for_winning_event();
  void recover_for_losing_event();
  void recover_for_move_event_losing_side();
  void recover_from_edit_conflict_losing_side();
};

}  // namespace quarn
