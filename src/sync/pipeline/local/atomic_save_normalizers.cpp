#include "sync/pipeline/local/atomic_save_normalizers.h"

#include <utility>

namespace quarn {

namespace {

using Pattern = std::vector<PayloadWrapper*>;
using Replacement = CollapseNormalizer::Replacement;

const NativeEvent& event_of(const PayloadWrapper* wrapper) { return *wrapper->payload(); }
const NativeState* old_state_of(const PayloadWrapper* wrapper) { return wrapper->payload()->old_native_state().get(); }
const NativeState& new_state_of(const PayloadWrapper* wrapper) { return *wrapper->payload()->new_native_state(); }

void append(std::vector<std::int64_t>& uids, const std::vector<std::int64_t>& more) {
  uids.insert(uids.end(), more.begin(), more.end());
}

// The events of the uids that are still waiting, for the merge of their tracking numbers.
std::vector<const NativeEvent*> events_of(const ManagedQueue& queue, const std::vector<PayloadWrapper*>& pattern,
                                          const std::vector<std::int64_t>& edits) {
  std::vector<const NativeEvent*> events;
  for (const PayloadWrapper* wrapper : pattern) events.push_back(wrapper->payload().get());
  for (std::int64_t uid : edits) {
    if (const PayloadWrapper* edit = queue.find_if_waiting(uid)) events.push_back(edit->payload().get());
  }
  return events;
}

}  // namespace

// Delete Y, Create Y => Edit Y. Tried on the create C; the EDIT takes C's place.
AtomicSaveDeleteCreate::AtomicSaveDeleteCreate(double hold_duration)
    : CollapseNormalizer(
          {_match_delete_event, _match_create_event},
          {// The delete D whose old location is C's new location.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState& created = new_state_of(p[0]);
             return _find_matching_delete(created.parent_native_id(), created.name(), p[0]->uid());
           }},
          [this](const Pattern& p) {
            PayloadWrapper* create = p[0];
            PayloadWrapper* del = p[1];
            return Replacement{_build_replacement_edit_event(event_of(del), event_of(create), events_of(queue(), p, {})),
                               create->uid(),
                               {del->uid()}};
          },
          hold_duration) {}

// Create t1, Move x->t2, Move t1->x, Delete t2 => Edit x. Tried on the delete D of t2; the EDIT
// takes the place of the move-to.
AtomicSaveCreateMoveMoveDelete::AtomicSaveCreateMoveMoveDelete(double hold_duration)
    : CollapseNormalizer(
          {_match_create_event, _match_move_event, _match_move_event, _match_delete_event},
          {// Move-from: the document moved aside to D's old location, with D's old native id.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* gone = old_state_of(p[0]);
             if (!gone) return nullptr;
             return _find_matching_move(gone->parent_native_id(), gone->name(), gone->native_id());
           },
           // Move-to: the new file moved into the document's old place after the move-from.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* document = old_state_of(p[1]);
             if (!document) return nullptr;
             return _find_matching_move(document->parent_native_id(), document->name(), std::nullopt, std::nullopt,
                                        p[1]->uid());
           },
           // Create: the new file written at the move-to's old location before the move-from.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* written = old_state_of(p[2]);
             if (!written) return nullptr;
             return _find_matching_create(written->parent_native_id(), written->name(), written->native_id(),
                                          p[1]->uid());
           }},
          [this](const Pattern& p) {
            PayloadWrapper* del = p[0];
            PayloadWrapper* move_from = p[1];
            PayloadWrapper* move_to = p[2];
            PayloadWrapper* create = p[3];
            std::vector<std::int64_t> edits = _edit_events_for_native_id(*create, new_state_of(create));
            append(edits, _edit_events_for_native_id(*move_from, new_state_of(move_from)));
            NativeEventPtr edit =
                _build_replacement_edit_event(event_of(move_from), event_of(move_to), events_of(queue(), p, edits),
                                              {event_of(create).analytics_time()});
            std::vector<std::int64_t> removed{create->uid(), move_from->uid(), del->uid()};
            append(removed, edits);
            return Replacement{std::move(edit), move_to->uid(), std::move(removed)};
          },
          hold_duration) {}

// Create t2, Delete Y, Move t2->Y => Edit Y, the create before the delete. Tried on the move M; the
// EDIT takes M's place.
AtomicSaveCreateDeleteMove::AtomicSaveCreateDeleteMove(double hold_duration)
    : CollapseNormalizer(
          {_match_create_event, _match_delete_event, _match_move_event},
          {// The delete D of M's new location.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState& target = new_state_of(p[0]);
             return _find_matching_delete(target.parent_native_id(), target.name(), p[0]->uid());
           },
           // The create C of M's old location with M's old native id, before D.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* source = old_state_of(p[0]);
             if (!source) return nullptr;
             return _find_matching_create(source->parent_native_id(), source->name(), source->native_id(),
                                          p[1]->uid());
           }},
          [this](const Pattern& p) {
            PayloadWrapper* move = p[0];
            PayloadWrapper* del = p[1];
            PayloadWrapper* create = p[2];
            std::vector<std::int64_t> edits = _edit_events_for_native_id(*create, new_state_of(create));
            NativeEventPtr edit = _build_replacement_edit_event(event_of(del), event_of(move),
                                                                events_of(queue(), p, edits),
                                                                {event_of(create).analytics_time()});
            std::vector<std::int64_t> removed{create->uid(), del->uid()};
            append(removed, edits);
            return Replacement{std::move(edit), move->uid(), std::move(removed)};
          },
          hold_duration) {}

// Delete Y, Create t2, Move t2->Y => Edit Y, the create and the delete in any order before the move
// (the pairs with the create first are taken by AtomicSaveCreateDeleteMove). Tried on the move M.
AtomicSaveDeleteCreateMove::AtomicSaveDeleteCreateMove(double hold_duration)
    : CollapseNormalizer(
          {_match_delete_event, _match_create_event, _match_move_event},
          {// The create C of M's old location with M's old native id, before M.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* source = old_state_of(p[0]);
             if (!source) return nullptr;
             return _find_matching_create(source->parent_native_id(), source->name(), source->native_id(),
                                          p[0]->uid());
           },
           // The delete D of M's new location, before M.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState& target = new_state_of(p[0]);
             return _find_matching_delete(target.parent_native_id(), target.name(), p[0]->uid());
           }},
          [this](const Pattern& p) {
            PayloadWrapper* move = p[0];
            PayloadWrapper* create = p[1];
            PayloadWrapper* del = p[2];
            std::vector<std::int64_t> edits = _edit_events_for_native_id(*del, new_state_of(create));
            NativeEventPtr edit = _build_replacement_edit_event(event_of(del), event_of(move),
                                                                events_of(queue(), p, edits),
                                                                {event_of(create).analytics_time()});
            std::vector<std::int64_t> removed{create->uid(), del->uid()};
            append(removed, edits);
            return Replacement{std::move(edit), move->uid(), std::move(removed)};
          },
          hold_duration) {}

// Move Y->t2, Create Y, Delete t2 => Edit Y. Tried on the delete D of t2; the EDIT takes the
// create's place.
AtomicSaveMoveCreateDelete::AtomicSaveMoveCreateDelete(double hold_duration)
    : CollapseNormalizer(
          {_match_move_event, _match_create_event, _match_delete_event},
          {// The move M to D's old location with D's old native id.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* gone = old_state_of(p[0]);
             if (!gone) return nullptr;
             return _find_matching_move(gone->parent_native_id(), gone->name(), gone->native_id());
           },
           // The create C of M's old location (any native id), after M and before D.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* document = old_state_of(p[1]);
             if (!document) return nullptr;
             return _find_matching_create(document->parent_native_id(), document->name(), std::nullopt, p[0]->uid(),
                                          p[1]->uid());
           }},
          [this](const Pattern& p) {
            PayloadWrapper* del = p[0];
            PayloadWrapper* move = p[1];
            PayloadWrapper* create = p[2];
            std::vector<std::int64_t> edits = _edit_events_for_native_id(*move, new_state_of(move));
            NativeEventPtr edit = _build_replacement_edit_event(event_of(move), event_of(create),
                                                                events_of(queue(), p, edits),
                                                                {event_of(del).analytics_time()});
            std::vector<std::int64_t> removed{move->uid(), del->uid()};
            append(removed, edits);
            return Replacement{std::move(edit), create->uid(), std::move(removed)};
          },
          hold_duration) {}

// Move orig->t2, Create t1, Move t1->orig, Delete t2 => Edit orig (the create after the first
// move). Tried on the delete D of t2; the EDIT takes the place of the move-to.
AtomicSaveMoveCreateMoveDelete::AtomicSaveMoveCreateMoveDelete(double hold_duration)
    : CollapseNormalizer(
          {_match_move_event, _match_create_event, _match_move_event, _match_delete_event},
          {// Move-from MF: to D's old location with D's old native id.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* gone = old_state_of(p[0]);
             if (!gone) return nullptr;
             return _find_matching_move(gone->parent_native_id(), gone->name(), gone->native_id());
           },
           // Move-to MT: into MF's old location, after MF and before D.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* document = old_state_of(p[1]);
             if (!document) return nullptr;
             return _find_matching_move(document->parent_native_id(), document->name(), std::nullopt, p[0]->uid(),
                                        p[1]->uid());
           },
           // Create C: at MT's old location (any native id), after MF and before MT.
           [this](const Pattern& p) -> PayloadWrapper* {
             const NativeState* written = old_state_of(p[2]);
             if (!written) return nullptr;
             return _find_matching_create(written->parent_native_id(), written->name(), std::nullopt, p[2]->uid(),
                                          p[1]->uid());
           }},
          [this](const Pattern& p) {
            PayloadWrapper* del = p[0];
            PayloadWrapper* move_from = p[1];
            PayloadWrapper* move_to = p[2];
            PayloadWrapper* create = p[3];
            std::vector<std::int64_t> edits = _edit_events_for_native_id(*move_from, new_state_of(move_from));
            append(edits, _edit_events_for_native_id(*create, new_state_of(create)));
            NativeEventPtr edit =
                _build_replacement_edit_event(event_of(move_from), event_of(move_to), events_of(queue(), p, edits),
                                              {event_of(del).analytics_time()});
            std::vector<std::int64_t> removed{move_from->uid(), create->uid(), del->uid()};
            append(removed, edits);
            return Replacement{std::move(edit), move_to->uid(), std::move(removed)};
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
