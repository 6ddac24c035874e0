/*
 * Copies, reads, changes and compares rows packed into one heap block. A read decodes a slot into
 * a view whose text or blob bytes still lie in the block, so changing the row ends that view. A
 * single-column set goes through `set_many`, which rebuilds the whole block. A null block stands
 * for a row of NULLs, so it is tested before any slot is read.
 */
#include "db_model/db_row_values.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quarn {

void DBRowValues::too_many_columns(std::size_t columns) {
  throw std::length_error(fmt::format("a row holds at most {} columns, not {}", kMaxColumns, columns));
}

void DBRowValues::column_out_of_range(std::size_t column) const {
  throw std::out_of_range(fmt::format("column {} of a row of {}", column, columns_));
}

DBRowValues::DBRowValues(const DBRowValues& other) : columns_(other.columns_), bytes_(other.bytes_) {
  if (other.block_) {
    // Slot offsets count from the end of the slots, not from an address, so a plain byte copy
    // stays valid: 3 columns with 5 text bytes take 3 * 16 + 5 = 53 bytes.
    const std::size_t size = columns_ * sizeof(Slot) + bytes_;
    block_.reset(new char[size]);
    std::memcpy(block_.get(), other.block_.get(), size);
  }
}

DBRowValues& DBRowValues::operator=(const DBRowValues& other) {
  // The copy is complete before the move replaces the old block, so a failed allocation leaves
  // this row unchanged.
  if (this != &other) *this = DBRowValues(other);
  return *this;
}

DBValueView DBRowValues::view(std::size_t column) const {
  if (column >= columns_) column_out_of_range(column);
  if (!block_) return {};
  Slot slot;
  std::memcpy(&slot, block_.get() + column * sizeof(Slot), sizeof(Slot));
  switch (slot.kind) {
    case DBValueView::Kind::TEXT:
    case DBValueView::Kind::BLOB:
      return DBValueView::of_bytes(slot.kind, std::string_view(byte_area() + slot.offset, slot.size));
    case DBValueView::Kind::REAL:
      return DBValueView::of_real(slot.real);
    case DBValueView::Kind::LARGE_UNSIGNED: {
      DBValueView view;
      view.kind = slot.kind;
      view.large_unsigned = slot.large_unsigned;
      return view;
    }
    case DBValueView::Kind::INTEGER:
      return DBValueView::of_integer(slot.integer);
    case DBValueView::Kind::NULL_VALUE:
      break;
  }
  return {};
}

void DBRowValues::set(std::size_t column, const DBValue& value) {
  const DBValueView given(value);
  set_many(1, [&](std::size_t) { return std::pair<std::size_t, DBValueView>(column, given); });
}

bool operator==(const DBRowValues& a, const DBRowValues& b) {
  if (a.columns_ != b.columns_) return false;
  for (std::size_t i = 0; i < a.columns_; ++i) {
    // Kinds must match too: integer 1 differs from real 1.0, and a NaN makes a row unequal even to
    // itself.
    if (a.value(i) != b.value(i)) return false;
  }
  return true;
}

}  // namespace quarn
