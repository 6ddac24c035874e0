// An open-addressing table of 32-bit positions into a container its owner keeps: the owner knows
// each position's key, so the table stores no key of its own (4 bytes a slot, at most three
// quarters full). Used by the shadows to index a million native states without a map node each.
//
// Callers pass the hash of the key they look for and a predicate that tells whether a position
// holds that key, and for every change a function giving the hash of the key at any position
// (`hash_of(position)`), with which slots are moved when the table grows or a slot is freed. Not
// synchronised: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quarn {

class IndexTable {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(std::uint32_t); }

  // The slot that holds a position with the key, or kNone.
  template <typename Matches>
  std::uint32_t find_slot(std::size_t hash, Matches&& matches) const {
    if (slots_.empty()) return kNone;
    for (std::size_t slot = home(hash);; slot = (slot + 1) & mask()) {
      const std::uint32_t position = slots_[slot];
      if (position == kNone) return kNone;
      if (matches(position)) return static_cast<std::uint32_t>(slot);
    }
  }
  std::uint32_t position_at(std::uint32_t slot) const { return slots_[slot]; }
  // Replaces the position in a slot by another position with the same key.
  void replace_at(std::uint32_t slot, std::uint32_t position) { slots_[slot] = position; }

  // Adds a position whose key the table does not hold.
  template <typename HashOf>
  void insert(std::size_t hash, std::uint32_t position, HashOf&& hash_of) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(hash_of);
    std::size_t slot = home(hash);
    while (slots_[slot] != kNone) slot = (slot + 1) & mask();
    slots_[slot] = position;
    ++size_;
  }

  // Frees a slot, moving later slots of the same run back so that every key stays reachable.
  template <typename HashOf>
  void erase_at(std::uint32_t slot, HashOf&& hash_of) {
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask();; next = (next + 1) & mask()) {
      const std::uint32_t position = slots_[next];
      if (position == kNone) break;
      const std::size_t wanted = home(hash_of(position));
      // The entry at `next` may fill the hole when its home is not in (hole, next].
      if (((next - wanted) & mask()) >= ((next - hole) & mask())) {
        slots_[hole] = position;
        hole = next;
      }
    }
    slots_[hole] = kNone;
    --size_;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
  }

  // Re-inserts every position after the owner renumbered them: `positions` lists the new positions.
  template <typename HashOf>
  void rebuild(const std::vector<std::uint32_t>& positions, HashOf&& hash_of) {
    std::size_t capacity = 16;
    while (positions.size() * 4 > capacity * 3) capacity *= 2;
    slots_.assign(capacity, kNone);
    slots_.shrink_to_fit();
    size_ = 0;
    for (std::uint32_t position : positions) insert(hash_of(position), position, hash_of);
  }

 private:
  static std::size_t mix(std::size_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::size_t hash) const { return mix(hash) & mask(); }

  template <typename HashOf>
  void grow(HashOf&& hash_of) {
    std::vector<std::uint32_t> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, kNone);
    for (std::uint32_t position : old) {
      if (position == kNone) continue;
      std::size_t slot = home(hash_of(position));
      while (slots_[slot] != kNone) slot = (slot + 1) & mask();
      slots_[slot] = position;
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};

}  // namespace quarn
