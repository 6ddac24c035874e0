// A high-water mark over positions that complete out of order: the drive mode's local state store
// keeps the stream position up to which every file-level event has been processed in one.
//
// The mark is the highest position up to which every position was added; positions added above it
// wait in a set until the gap below them closes. Not synchronised: the owner serialises calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

namespace quarn {

class HighWaterMark {
 public:
  // Every value beyond the mark must lie above it (ValueError otherwise); values that close the
  // gap above the mark advance it at once.
  explicit HighWaterMark(std::int64_t initial_high_water_mark,
                         const std::vector<std::int64_t>& values_beyond_initial_high_water_mark = {});

  // Adds a value above the mark (ValueError "<mark> is not lower than <value>. " otherwise) and
  // advances the mark over every value that is now contiguous with it.
  void add(std::int64_t value);

  std::int64_t high_water_mark() const { return high_water_mark_; }
  // The values above the mark, ascending.
  std::vector<std::int64_t> beyond_high_water_mark() const { return {beyond_.begin(), beyond_.end()}; }

 private:
  std::int64_t high_water_mark_;
  std::set<std::int64_t> beyond_;
};

}  // namespace quarn
