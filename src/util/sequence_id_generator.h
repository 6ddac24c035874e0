// An increasing source of ids: sync events, executors and the local pipeline draw their sequence
// ids from one, and report ids they met elsewhere so that new ids stay above them.
//
// Threads: `update_highest_sequence_id` and `get_next_sequence_id` may be called from any thread
// (`mutex_` guards the highest id); `set_highest_sequence_id` is for the owner before it shares
// the generator (it takes the lock too, so a late call is merely unordered).
#pragma once

#include <cstdint>
#include <mutex>

namespace quarn {

class SequenceIDGenerator {
 public:
  explicit SequenceIDGenerator(std::int64_t highest_sequence_id = 0) : highest_sequence_id_(highest_sequence_id) {}
  SequenceIDGenerator(const SequenceIDGenerator&) = delete;
  SequenceIDGenerator& operator=(const SequenceIDGenerator&) = delete;

  // Replaces the highest id.
  void set_highest_sequence_id(std::int64_t highest_sequence_id);
  // Raises the highest id to `sequence_id` when that is larger; never lowers it.
  void update_highest_sequence_id(std::int64_t sequence_id);
  // Highest + 1, which becomes the highest.
  std::int64_t get_next_sequence_id();
  std::int64_t highest_sequence_id() const;

 private:
  mutable std::mutex mutex_;  // guards highest_sequence_id_
  std::int64_t highest_sequence_id_;
};

}  // namespace quarn
