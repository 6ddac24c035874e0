// An event that is cleared for named reasons and set again only when every reason is gone: the
// monitors and the downloader pause on one, each pausing party naming its own reason.
//
// The event starts cleared with no reasons. Threads: any thread may call any operation; `mutex_`
// guards the reasons and orders every change of the event with them. Waits do not take `mutex_`.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "desktop_utils/event.h"
#include "desktop_utils/seconds.h"

namespace quarn {

class Multievent {
 public:
  Multievent() = default;
  Multievent(const Multievent&) = delete;
  Multievent& operator=(const Multievent&) = delete;

  // Adds the reason and clears the event.
  void clear(const std::string& reason = "default");
  // Removes that reason (no reason: all of them) and sets the event when none is left.
  void set(const std::optional<std::string>& reason = std::nullopt);
  bool is_set() const { return event_.is_set(); }
  // Waits until the event is set, at most `timeout_in_seconds` (no value: without limit); returns
  // whether it is set.
  bool wait(std::optional<Seconds> timeout_in_seconds = std::nullopt) const { return event_.wait(timeout_in_seconds); }

  // The reasons for which the event is cleared now.
  std::set<std::string> reasons() const;

 private:
  mutable std::mutex mutex_;  // guards reasons_
  std::set<std::string> reasons_;
  Event event_;
};

}  // namespace quarn
