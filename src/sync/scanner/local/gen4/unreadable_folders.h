// The folders of the sync folder that the local scanner may not read (mode 000, a folder of
// another user): each is a problem item (PERMISSION_ERROR, as a file that may not be read is),
// and while any remains the scanner walks again now and then to find it readable, first after
// `local.scanner.unreadable_folder_retry_interval` (2 s), then at twice the wait each time, up to
// 60 s. A walk that completes with a folder readable again ends its problem item.
//
// Used on the monitor thread only (its scanner's); the clock is injected (monotonic seconds).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/scanner/local/gen4/local_tree_scan.h"

namespace quarn {

class UnreadableFolders {
 public:
  static constexpr double kLongestRetryInterval = 60.0;

  UnreadableFolders(std::string adapter_id, double first_retry_interval, std::function<double()> clock);
  UnreadableFolders(const UnreadableFolders&) = delete;
  UnreadableFolders& operator=(const UnreadableFolders&) = delete;

  // A walk completed, setting these folders aside as refused. Only a walk of the whole tree ends
  // the problem items of the folders it did not refuse (a walk of part of it may not have read them).
  void after_completed_walk(const std::vector<UnexpandableNode>& refused, bool whole_tree = true);
  // How long the scanner may wait for a notice: `timeout` (none: without limit), bounded by the due
  // time of the next retry walk.
  std::optional<double> bounded_wait(std::optional<double> timeout) const;
  // Whether a retry walk is due now (it is then no longer due until the next completed walk).
  bool take_due_retry();
  std::size_t size() const { return reported_.size(); }

 private:
  // The next retry walk after the current wait, which doubles (up to the longest).
  void schedule_retry();

  const std::string adapter_id_;
  const double first_retry_interval_;
  const std::function<double()> clock_;
  // The folders made problem items, by path, with their native ids.
  std::map<std::string, NativeID> reported_;
  double retry_interval_;
  std::optional<double> retry_due_;
};

}  // namespace quarn
