// The values of one row object, held compactly.
//
// `DBRowValues` holds a fixed number of columns in one heap block: a 16-byte slot per column
// followed by the bytes of its texts and blobs. Integers and numbers live in their slot; a row of
// no values (every column NULL) holds no block at all. Reading a column by view copies nothing;
// changing columns makes the block anew, so a row made once and read many times (what every read
// gives) costs one allocation whatever its texts.
//
// Plain value type: one thread at a time may change it; any number may read a row nobody changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "db_model/db_value.h"

namespace quarn {

class DBRowValues {
 public:
  DBRowValues() noexcept = default;
  // `columns` values, each NULL.
  explicit DBRowValues(std::size_t columns) noexcept : columns_(static_cast<std::uint32_t>(columns)) {}
  // `columns` values, column i being `view_of(i)` (a DBValueView, whose bytes need live only for
  // the call).
  template <typename ViewOf>
  DBRowValues(std::size_t columns, ViewOf&& view_of);
  // One value per view, in order (the bytes of a view need live only for the call).
  explicit DBRowValues(std::span<const DBValueView> views) { assign(views); }

  DBRowValues(const DBRowValues& other);
  DBRowValues& operator=(const DBRowValues& other);
  DBRowValues(DBRowValues&& other) noexcept
      : block_(std::move(other.block_)), columns_(other.columns_), bytes_(other.bytes_) {
    other.columns_ = 0;
    other.bytes_ = 0;
  }
  DBRowValues& operator=(DBRowValues&& other) noexcept {
    block_ = std::move(other.block_);
    columns_ = std::exchange(other.columns_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
  }
  ~DBRowValues() = default;

  std::size_t size() const { return columns_; }
  // Column `column` (< size()); valid until the row is next changed.
  DBValueView view(std::size_t column) const;
  DBValue value(std::size_t column) const { return view(column).value(); }

  // Sets column `column` to `value`.
  void set(std::size_t column, const DBValue& value);
  // Sets `count` columns at once: entry k is (column, DBValueView); when a column is given twice the
  // later entry wins. The views may show the row's own bytes.
  template <typename Entry>
  void set_many(std::size_t count, Entry&& entry);

  friend bool operator==(const DBRowValues& a, const DBRowValues& b);

  class Builder;

  // At most 64 columns (a row object marks its set columns in one word).
  static constexpr std::size_t kMaxColumns = 64;
  // Room for the views of a row's columns, made only as they are set.
  union Views {
    Views() {}
    DBValueView at[kMaxColumns];
  };

 private:
  struct Slot {
    union {
      std::int64_t integer;
      std::uint64_t large_unsigned;
      double real;
      std::uint64_t offset;  // TEXT and BLOB: where its bytes start, after the slots
    };
    std::uint32_t size;  // TEXT and BLOB: the number of bytes
    DBValueView::Kind kind;
  };
  static_assert(sizeof(Slot) == 16);

  const char* byte_area() const { return block_.get() + columns_ * sizeof(Slot); }
  template <typename ViewOf>
  void build(std::size_t columns, ViewOf& view_of);
  // Makes the block of `views` (at most kMaxColumns), replacing the old one last: the views may show
  // its bytes.
  void assign(std::span<const DBValueView> views);

  // Inline, so that the compiler sees every loop over the columns bounded by kMaxColumns.
  static void check_columns(std::size_t columns) {
    if (columns > kMaxColumns) too_many_columns(columns);
  }
  [[noreturn]] static void too_many_columns(std::size_t columns);
  [[noreturn]] void column_out_of_range(std::size_t column) const;

  std::unique_ptr<char[]> block_;  // null: every column NULL
  std::uint32_t columns_ = 0;
  std::uint32_t bytes_ = 0;  // the bytes after the slots
};

// Makes the values of a row column by column, then its block in one allocation: what a read or a
// first write of a row uses. A column not set is NULL; a column set twice holds the later value.
// The bytes of a view must live until `finish`.
class DBRowValues::Builder {
 public:
  explicit Builder(std::size_t columns) : columns_(columns) {
    check_columns(columns);
    for (std::size_t i = 0; i < columns; ++i) slots_[i].kind = DBValueView::Kind::NULL_VALUE;
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void set(std::size_t column, const DBValueView& view) {
    if (column >= columns_) DBRowValues(columns_).column_out_of_range(column);
    Slot& slot = slots_[column];
    slot.kind = view.kind;
    switch (view.kind) {
      case DBValueView::Kind::TEXT:
      case DBValueView::Kind::BLOB:
        slot.offset = bytes_;
        slot.size = static_cast<std::uint32_t>(view.bytes.size());
        sources_[column] = view.bytes.data();
        bytes_ += view.bytes.size();
        break;
      case DBValueView::Kind::REAL:
        slot.real = view.real;
        break;
      default:
        slot.integer = view.integer;
        break;
    }
    any_ = any_ || view.kind != DBValueView::Kind::NULL_VALUE;
  }

  DBRowValues finish() {
    DBRowValues values(columns_);
    if (!any_) return values;
    const std::size_t slot_bytes = columns_ * sizeof(Slot);
    values.block_.reset(new char[slot_bytes + bytes_]);
    std::memcpy(values.block_.get(), slots_, slot_bytes);
    char* area = values.block_.get() + slot_bytes;
    for (std::size_t i = 0; i < columns_; ++i) {
      const Slot& slot = slots_[i];
      if ((slot.kind == DBValueView::Kind::TEXT || slot.kind == DBValueView::Kind::BLOB) && slot.size > 0) {
        std::memcpy(area + slot.offset, sources_[i], slot.size);
      }
    }
    values.bytes_ = static_cast<std::uint32_t>(bytes_);
    return values;
  }

 private:
  std::size_t columns_;
  std::size_t bytes_ = 0;
  bool any_ = false;
  Slot slots_[kMaxColumns];            // the first columns_ are set
  const char* sources_[kMaxColumns];   // TEXT and BLOB: where the bytes of the slot are
};

template <typename ViewOf>
DBRowValues::DBRowValues(std::size_t columns, ViewOf&& view_of) {
  build(columns, view_of);
}

template <typename ViewOf>
void DBRowValues::build(std::size_t columns, ViewOf& view_of) {
  // The views fit on the stack; the old block stays until the new one is made.
  check_columns(columns);
  Views storage;
  for (std::size_t i = 0; i < columns; ++i) new (&storage.at[i]) DBValueView(view_of(i));
  assign(std::span<const DBValueView>(storage.at, columns));
}

inline void DBRowValues::assign(std::span<const DBValueView> views) {
  const std::size_t columns = views.size();
  check_columns(columns);
  std::size_t bytes = 0;
  bool any = false;
  for (const DBValueView& view : views) {
    any = any || !view.is_null();
    if (view.kind == DBValueView::Kind::TEXT || view.kind == DBValueView::Kind::BLOB) bytes += view.bytes.size();
  }
  std::unique_ptr<char[]> block;
  if (any) {
    block.reset(new char[columns * sizeof(Slot) + bytes]);
    char* area = block.get() + columns * sizeof(Slot);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < columns; ++i) {
      const DBValueView& view = views[i];
      Slot slot{};
      slot.kind = view.kind;
      switch (view.kind) {
        case DBValueView::Kind::TEXT:
        case DBValueView::Kind::BLOB:
          slot.offset = offset;
          slot.size = static_cast<std::uint32_t>(view.bytes.size());
          if (slot.size > 0) std::memcpy(area + offset, view.bytes.data(), slot.size);
          offset += slot.size;
          break;
        case DBValueView::Kind::REAL:
          slot.real = view.real;
          break;
        default:
          slot.integer = view.integer;
          break;
      }
      std::memcpy(block.get() + i * sizeof(Slot), &slot, sizeof(Slot));
    }
  } else {
    bytes = 0;
  }
  // Replaced last: the views may have shown the old block.
  block_ = std::move(block);
  columns_ = static_cast<std::uint32_t>(columns);
  bytes_ = static_cast<std::uint32_t>(bytes);
}

template <typename Entry>
void DBRowValues::set_many(std::size_t count, Entry&& entry) {
  // The entry giving each column, if any (the last one given).
  std::int32_t given[kMaxColumns];
  for (std::size_t i = 0; i < columns_; ++i) given[i] = -1;
  Views replacement;
  for (std::size_t k = 0; k < count; ++k) {
    auto [column, view] = entry(k);
    if (column >= columns_) column_out_of_range(column);
    given[column] = static_cast<std::int32_t>(k);
    new (&replacement.at[column]) DBValueView(view);
  }
  auto view_of = [&](std::size_t i) { return given[i] >= 0 ? replacement.at[i] : view(i); };
  build(columns_, view_of);
}

}  // namespace quarn
