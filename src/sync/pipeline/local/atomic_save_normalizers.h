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

#include <memory>
#include <string_view>
#include <vector>

#include "sync/pipeline/local/base_normalizer.h"

namespace quarn {

class AtomicSaveDeleteCreate final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveDeleteCreate";
  explicit AtomicSaveDeleteCreate(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveCreateMoveMoveDelete final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveCreateMoveMoveDelete";
  explicit AtomicSaveCreateMoveMoveDelete(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveCreateDeleteMove final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveCreateDeleteMove";
  explicit AtomicSaveCreateDeleteMove(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveDeleteCreateMove final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveDeleteCreateMove";
  explicit AtomicSaveDeleteCreateMove(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveMoveCreateDelete final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveMoveCreateDelete";
  explicit AtomicSaveMoveCreateDelete(double hold_duration);
  std::string_view key() const override { return kName; }
};

class AtomicSaveMoveCreateMoveDelete final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "AtomicSaveMoveCreateMoveDelete";
  explicit AtomicSaveMoveCreateMoveDelete(double hold_duration);
  std::string_view key() const override { return kName; }
};

// The six, in the order the local builder consults them.
std::vector<std::unique_ptr<BaseNormalizer>> make_atomic_save_normalizers(double hold_duration);

}  // namespace quarn
