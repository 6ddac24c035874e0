/*
 * Changes the reasons and the event under one mutex, so that concurrent calls cannot leave them
 * out of step.
 */
#include "util/multievent.h"

namespace quarn {

void Multievent::clear(const std::string& reason) {
  std::lock_guard lock(mutex_);
  reasons_.insert(reason);
  event_.clear();
}

void Multievent::set(const std::optional<std::string>& reason) {
  std::lock_guard lock(mutex_);
  if (reason)
    reasons_.erase(*reason);
  else
    reasons_.clear();
  // Naming a reason that is not held still sets the event when no other remains.
  if (reasons_.empty()) event_.set();
}

std::set<std::string> Multievent::reasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

}  // namespace quarn
