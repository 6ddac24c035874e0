// The six shapes of an atomic save, each a `CollapseNormalizer` (sync/pipeline/local/base_normalizer)
// that turns the burst of creates, moves and deletes around a document into one EDIT of it. Y, x
// and orig are the document's location, t1 and t2 temporary ones; only file events take part.
//
//   AtomicSaveDeleteCreate          Delete Y, Create Y                        => Edit Y
//   AtomicSaveCreateMoveMoveDelete  Create t1, Move x->t2, Move t1->x, Del t2 => Edit x
//   AtomicSaveCreateDeleteMove      Create t2, Delete Y, Move t2->Y           => Edit Y
//   AtomicSaveDeleteCreateMove      Delete Y, Create t2, Move t2->Y           => Edit Y
//   AtomicSaveMoveCreateDelete      Move Y->t2, Create Y, Delete t2           => Edit Y
//   AtomicSaveMoveCreateMoveDelete  Move orig->t2, Create t1, Move t1->orig, Delete t2 => Edit orig
//
// The local sync event builder loads them in this order; the engine stops at the first that
// collapses. Each holds the events of its pattern's first position and tries a match when an event
// of its last position arrives. The EDIT takes one pattern event's place; the others, and the edits
// of the temporary files, are removed, and their tracking numbers are merged into the EDIT. Edits
// at the document's own location are never removed.
//
// Not synchronised, like the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sync/pipeline/local/base_normalizer.h"

namespace quarn {

// What the six share: the finders and the replacement EDIT of their patterns.
class AtomicSaveNormalizer : public CollapseNormalizer {
 protected:
  using CollapseNormalizer::CollapseNormalizer;
  using Pattern = std::vector<PayloadWrapper*>;

  // The latest move whose new location and new native id are the old ones of `gone` (a delete),
  // after `comes_after`.
  PayloadWrapper* move_into_old_place_of(const PayloadWrapper& gone) const;
  // The latest move into the old location of `moved` (any native id), within the bounds.
  PayloadWrapper* move_into_old_location_of(const PayloadWrapper& moved, std::optional<std::int64_t> comes_before,
                                            std::int64_t comes_after) const;
  // The latest delete whose old location is the new location of `moved`, before it.
  PayloadWrapper* delete_at_new_location_of(const PayloadWrapper& moved) const;
  // The latest create at the old location of `moved`, with its old native id when `same_file`,
  // within the bounds.
  PayloadWrapper* create_at_old_location_of(const PayloadWrapper& moved, bool same_file,
                                            std::optional<std::int64_t> comes_before,
                                            std::int64_t comes_after = -1) const;
  // The EDIT from `with_old`'s old state to `with_new`'s new state in the place of `takes_place_of`;
  // removed: `removed` and the edits named. Its tracking merges every event of the pattern and the
  // edits; its analytics time is the earliest of `with_old`, `with_new` and `also_timed`.
  Replacement edit_replacing(const Pattern& pattern, const PayloadWrapper& with_old, const PayloadWrapper& with_new,
                             const PayloadWrapper& takes_place_of, const std::vector<const PayloadWrapper*>& removed,
                             const std::vector<std::int64_t>& edits, const PayloadWrapper& also_timed) const;
};

class AtomicSaveDeleteCreate final : public AtomicSaveNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveDeleteCreate";
  explicit AtomicSaveDeleteCreate(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveCreateMoveMoveDelete final : public AtomicSaveNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveCreateMoveMoveDelete";
  explicit AtomicSaveCreateMoveMoveDelete(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveCreateDeleteMove final : public AtomicSaveNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveCreateDeleteMove";
  explicit AtomicSaveCreateDeleteMove(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveDeleteCreateMove final : public AtomicSaveNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveDeleteCreateMove";
  explicit AtomicSaveDeleteCreateMove(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveMoveCreateDelete final : public AtomicSaveNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveMoveCreateDelete";
  explicit AtomicSaveMoveCreateDelete(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveMoveCreateMoveDelete final : public AtomicSaveNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveMoveCreateMoveDelete";
  explicit AtomicSaveMoveCreateMoveDelete(double hold_duration);
  std::string_view key() const override { return kName; }
};

// The six, in the order the local builder consults them.
std::vector<std::unique_ptr<BaseNormalizer>> make_atomic_save_normalizers(double hold_duration);

}  // namespace quarn
