// Asks the file manager to redraw overlay icons when an item's status changes.
//
// A redraw of one item (a path relative to the sync root) goes to the platform layer's redraw hook
// (`refresh_path`), which the overlay service serves; a redraw of everything goes there as
// `refresh_all_paths`. Besides, the item-status database file is touched (its modification time set
// to now) at most once per second, so that shell components which watch that file redraw too: the
// first request of a burst arms one touch, made a second later on a worker thread
// ("AggregateCalls"), and every request before it is served by it.
//
// Failures are logged and otherwise ignored: the overlay is then redrawn at the shell's next own
// refresh. The item status tracker calls it under its tracking lock: a redraw request returns
// without waiting for the shell, and the aggregation takes only its own short lock (a leaf) and may
// start a thread. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/seconds.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quarn {

class SyncThread;

// Runs a function once per burst of calls, `delay` after the first call of the burst, on a daemon
// worker thread named "AggregateCalls". The state is shared with that thread. When the aggregator
// goes away, an armed run no longer calls the function, and the destructor waits (bounded by the
// delay and a second) for the runs it started, so that none outlives what the function uses, nor
// starts while the process is ending. `sleep` waits out the delay (injected by tests).
class CallAggregator {
 public:
  using Sleep = std::function<void(Seconds)>;

  CallAggregator(std::function<void()> function, Seconds delay, Sleep sleep = {});
  ~CallAggregator();
  CallAggregator(const CallAggregator&) = delete;
  CallAggregator& operator=(const CallAggregator&) = delete;

  // Arms a run unless one is armed.
  void call();
  bool is_pending() const;

 private:
  struct State {
    std::function<void()> function;
    Seconds delay;
    Sleep sleep;
    mutable std::mutex mutex;  // guards pending, closed and runs (a leaf lock)
    bool pending = false;
    bool closed = false;
    std::vector<std::shared_ptr<SyncThread>> runs;  // started and perhaps not yet ended
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// Sets the file's modification time to now; a missing file is a warning "File does not exist: {}".
void touch_file(const std::string& sys_path);

class IconOverlayRefresher {
 public:
  static constexpr Seconds kDatabaseTouchDelay{1.0};

  // `item_status_db_sys_path`: the file to touch; none: the registered location of the item-status
  // database, else its place in the application's data folder.
  explicit IconOverlayRefresher(std::optional<std::string> item_status_db_sys_path = std::nullopt,
                                CallAggregator::Sleep sleep = {});
  virtual ~IconOverlayRefresher() = default;
  IconOverlayRefresher(const IconOverlayRefresher&) = delete;
  IconOverlayRefresher& operator=(const IconOverlayRefresher&) = delete;

  // Whether a redraw of one item would reach anyone: an overlay client is subscribed to the
  // platform layer's redraw hook. None is in the command-line program, nor before the overlay
  // service hosts or while no extension listens; the tracker then asks no redraw at all (the
  // service's opening, and each newly drawn item, get the current overlays anyway).
  virtual bool item_redraws_wanted() const;
  // `path` is relative to the sync root.
  virtual void refresh_overlay_for_path(std::string_view path);
  virtual void refresh_overlays_for_all_paths();

  const std::string& item_status_db_sys_path() const { return item_status_db_sys_path_; }

 private:
  std::string item_status_db_sys_path_;
  CallAggregator touch_database_;
};

}  // namespace quarn
