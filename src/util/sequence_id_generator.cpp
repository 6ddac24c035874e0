/*
 * Keeps the highest id under one lock, so that raising it and drawing the next are single steps
 * for other threads.
 */
#include "util/sequence_id_generator.h"

namespace quarn {

void SequenceIDGenerator::set_highest_sequence_id(std::int64_t highest_sequence_id) {
  std::lock_guard lock(mutex_);
  highest_sequence_id_ = highest_sequence_id;
}

void SequenceIDGenerator::update_highest_sequence_id(std::int64_t sequence_id) {
  std::lock_guard lock(mutex_);
  // With 7 as the highest, a report of 5 changes nothing, and one of 9 makes 10 the next id.
  if (sequence_id > highest_sequence_id_) highest_sequence_id_ = sequence_id;
}

std::int64_t SequenceIDGenerator::get_next_sequence_id() {
  std::lock_guard lock(mutex_);
  return ++highest_sequence_id_;
}

std::int64_t SequenceIDGenerator::highest_sequence_id() const {
  std::lock_guard lock(mutex_);
  return highest_sequence_id_;
}

}  // namespace quarn
