#include "sync/pipeline/local/atomic_save_normalizers.h"

#include <utility>

namespace quarn {

namespace {

const NativeState* old_state_of(const PayloadWrapper& wrapper) { return wrapper.payload()->old_native_state().get(); }
const NativeState& new_state_of(const PayloadWrapper& wrapper) { return *wrapper.payload()->new_native_state(); }

std::vector<std::int64_t> joined(std::vector<std::int64_t> first, const std::vector<std::int64_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

// ---- The shared finders and replacement ---------------------------------------------------------

PayloadWrapper* AtomicSaveNormalizer::move_into_old_place_of(const PayloadWrapper& gone) const {
  const NativeState* state = old_state_of(gone);
  if (!state) return nullptr;
  return _find_matching_move(state->parent_native_id(), state->name(), state->native_id());
}

PayloadWrapper* AtomicSaveNormalizer::move_into_old_location_of(const PayloadWrapper& moved,
                                                                std::optional<std::int64_t> comes_before,
                                                                std::int64_t comes_after) const {
  const NativeState* state = old_state_of(moved);
  if (!state) return nullptr;
  return _find_matching_move(state->parent_native_id(), state->name(), std::nullopt, comes_before, comes_after);
}

PayloadWrapper* AtomicSaveNormalizer::delete_at_new_location_of(const PayloadWrapper& moved) const {
  const NativeState& state = new_state_of(moved);
  return _find_matching_delete(state.parent_native_id(), state.name(), moved.uid());
}

PayloadWrapper* AtomicSaveNormalizer::create_at_old_location_of(const PayloadWrapper& moved, bool same_file,
                                                                std::optional<std::int64_t> comes_before,
                                                                std::int64_t comes_after) const {
  const NativeState* state = old_state_of(moved);
  if (!state) return nullptr;
  return _find_matching_create(state->parent_native_id(), state->name(),
                               same_file ? std::optional<NativeID>(state->native_id()) : std::nullopt, comes_before,
                               comes_after);
}

CollapseNormalizer::Replacement AtomicSaveNormalizer::edit_replacing(
    const Pattern& pattern, const PayloadWrapper& with_old, const PayloadWrapper& with_new,
    const PayloadWrapper& takes_place_of, const std::vector<const PayloadWrapper*>& removed,
    const std::vector<std::int64_t>& edits, const PayloadWrapper& also_timed) const {
  std::vector<const NativeEvent*> merged;
  for (const PayloadWrapper* wrapper : pattern) merged.push_back(wrapper->payload().get());
  for (std::int64_t uid : edits) {
    if (const PayloadWrapper* edit = queue().find_if_waiting(uid)) merged.push_back(edit->payload().get());
  }
  Replacement replacement{_build_replacement_edit_event(*with_old.payload(), *with_new.payload(), merged,
                                                        {also_timed.payload()->analytics_time()}),
                          takes_place_of.uid(),
                          {}};
  for (const PayloadWrapper* wrapper : removed) replacement.removed_uids.push_back(wrapper->uid());
  replacement.removed_uids = joined(std::move(replacement.removed_uids), edits);
  return replacement;
}

// ---- The six rules ------------------------------------------------------------------------------

// Delete Y, Create Y => Edit Y. Tried on the create C: the delete D of C's location; the EDIT
// takes C's place.
AtomicSaveDeleteCreate::AtomicSaveDeleteCreate(double hold_duration)
    : AtomicSaveNormalizer(
          {_match_delete_event, _match_create_event},
          {[this](const Pattern& p) { return delete_at_new_location_of(*p[0]); }},
          [this](const Pattern& p) {
            const PayloadWrapper& create = *p[0];
            const PayloadWrapper& del = *p[1];
            return edit_replacing(p, del, create, create, {&del}, {}, create);
          },
          hold_duration) {}

// Create t1, Move x->t2, Move t1->x, Delete t2 => Edit x. Tried on the delete D of t2: the
// move-from (x moved aside to D's place), the move-to (into x's place after it), the create of the
// moved-in file at its old place before the move-from. The EDIT takes the move-to's place.
AtomicSaveCreateMoveMoveDelete::AtomicSaveCreateMoveMoveDelete(double hold_duration)
    : AtomicSaveNormalizer(
          {_match_create_event, _match_move_event, _match_move_event, _match_delete_event},
          {[this](const Pattern& p) { return move_into_old_place_of(*p[0]); },
           [this](const Pattern& p) { return move_into_old_location_of(*p[1], std::nullopt, p[1]->uid()); },
           [this](const Pattern& p) { return create_at_old_location_of(*p[2], true, p[1]->uid()); }},
          [this](const Pattern& p) {
            const PayloadWrapper& del = *p[0];
            const PayloadWrapper& move_from = *p[1];
            const PayloadWrapper& move_to = *p[2];
            const PayloadWrapper& create = *p[3];
            return edit_replacing(p, move_from, move_to, move_to, {&create, &move_from, &del},
                                  joined(_edit_events_for_native_id(create, new_state_of(create)),
                                         _edit_events_for_native_id(move_from, new_state_of(move_from))),
                                  create);
          },
          hold_duration) {}

// Create t2, Delete Y, Move t2->Y => Edit Y, the create before the delete. Tried on the move M: the
// delete D of M's new location, the create of the moved file at its old place before D. The EDIT
// takes M's place.
AtomicSaveCreateDeleteMove::AtomicSaveCreateDeleteMove(double hold_duration)
    : AtomicSaveNormalizer(
          {_match_create_event, _match_delete_event, _match_move_event},
          {[this](const Pattern& p) { return delete_at_new_location_of(*p[0]); },
           [this](const Pattern& p) { return create_at_old_location_of(*p[0], true, p[1]->uid()); }},
          [this](const Pattern& p) {
            const PayloadWrapper& move = *p[0];
            const PayloadWrapper& del = *p[1];
            const PayloadWrapper& create = *p[2];
            return edit_replacing(p, del, move, move, {&create, &del},
                                  _edit_events_for_native_id(create, new_state_of(create)), create);
          },
          hold_duration) {}

// Delete Y, Create t2, Move t2->Y => Edit Y, the create and the delete in any order before the move
// (the pairs with the create first are taken by AtomicSaveCreateDeleteMove). Tried on the move M.
AtomicSaveDeleteCreateMove::AtomicSaveDeleteCreateMove(double hold_duration)
    : AtomicSaveNormalizer(
          {_match_delete_event, _match_create_event, _match_move_event},
          {[this](const Pattern& p) { return create_at_old_location_of(*p[0], true, p[0]->uid()); },
           [this](const Pattern& p) { return delete_at_new_location_of(*p[0]); }},
          [this](const Pattern& p) {
            const PayloadWrapper& move = *p[0];
            const PayloadWrapper& create = *p[1];
            const PayloadWrapper& del = *p[2];
            return edit_replacing(p, del, move, move, {&create, &del},
                                  _edit_events_for_native_id(del, new_state_of(create)), create);
          },
          hold_duration) {}

// Move Y->t2, Create Y, Delete t2 => Edit Y. Tried on the delete D of t2: the move M of Y to D's
// place, a create at Y (any file) after M. The EDIT takes the create's place.
AtomicSaveMoveCreateDelete::AtomicSaveMoveCreateDelete(double hold_duration)
    : AtomicSaveNormalizer(
          {_match_move_event, _match_create_event, _match_delete_event},
          {[this](const Pattern& p) { return move_into_old_place_of(*p[0]); },
           [this](const Pattern& p) { return create_at_old_location_of(*p[1], false, p[0]->uid(), p[1]->uid()); }},
          [this](const Pattern& p) {
            const PayloadWrapper& del = *p[0];
            const PayloadWrapper& move = *p[1];
            const PayloadWrapper& create = *p[2];
            return edit_replacing(p, move, create, create, {&move, &del},
                                  _edit_events_for_native_id(move, new_state_of(move)), del);
          },
          hold_duration) {}

// Move orig->t2, Create t1, Move t1->orig, Delete t2 => Edit orig, the create after the first move.
// Tried on the delete D of t2: the move-from MF to D's place, the move-to MT into MF's old place
// after MF, a create at MT's old place between them. The EDIT takes MT's place.
AtomicSaveMoveCreateMoveDelete::AtomicSaveMoveCreateMoveDelete(double hold_duration)
    : AtomicSaveNormalizer(
          {_match_move_event, _match_create_event, _match_move_event, _match_delete_event},
          {[this](const Pattern& p) { return move_into_old_place_of(*p[0]); },
           [this](const Pattern& p) { return move_into_old_location_of(*p[1], p[0]->uid(), p[1]->uid()); },
           [this](const Pattern& p) { return create_at_old_location_of(*p[2], false, p[2]->uid(), p[1]->uid()); }},
          [this](const Pattern& p) {
            const PayloadWrapper& del = *p[0];
            const PayloadWrapper& move_from = *p[1];
            const PayloadWrapper& move_to = *p[2];
            const PayloadWrapper& create = *p[3];
            return edit_replacing(p, move_from, move_to, move_to, {&move_from, &create, &del},
                                  joined(_edit_events_for_native_id(move_from, new_state_of(move_from)),
                                         _edit_events_for_native_id(create, new_state_of(create))),
                                  del);
          },
          hold_duration) {}

std::vector<std::unique_ptr<BaseNormalizer>> make_atomic_save_normalizers(double hold_duration) {
  std::vector<std::unique_ptr<BaseNormalizer>> normalizers;
  normalizers.push_back(std::make_unique<AtomicSaveDeleteCreate>(hold_duration));
  normalizers.push_back(std::make_unique<AtomicSaveCreateMoveMoveDelete>(hold_duration));
  normalizers.push_back(std::make_unique<AtomicSaveCreateDeleteMove>(hold_duration));
  normalizers.push_back(std::make_unique<AtomicSaveDeleteCreateMove>(hold_duration));
  normalizers.push_back(std::make_unique<AtomicSaveMoveCreateDelete>(hold_duration));
  normalizers.push_back(std::make_unique<AtomicSaveMoveCreateMoveDelete>(hold_duration));
  return normalizers;
}

}  // namespace quarn
