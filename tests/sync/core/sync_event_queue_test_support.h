// For tests of the sync event queue: local item states and events on a small tree, a state store
// that records what the queue tells it, a fake clock for the queue's retry timer, a worker starter
// that keeps the retry passes until the test runs them, and a fixture that builds a queue with a
// real item status tracker.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/configuration_fixture.h"
#include "support/item_status_sides.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/state_store.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn::test_support {

// A local item: a file (or folder) `id` named `name` in folder `parent`, whose inode is `inode`
// (default 1000 + id).
inline std::shared_ptr<const ItemState> local_state(LocalItemID id, LocalItemID parent, std::string name,
                                                    bool folder = false, std::optional<std::int64_t> inode = {}) {
  const ItemType type = folder ? ItemType::FOLDER : ItemType::FILE;
  const auto number = static_cast<std::uint64_t>(inode.value_or(1000 + id));
  const LocalNativeID native_id = folder ? LocalNativeID{number, NativeItemType::FOLDER}
                                         : LocalNativeID{number, NativeItemType::FILE, 1};
  return LocalItemState::make({.item_id = id, .item_type = type, .parent_item_id = parent, .name = std::move(name),
                               .content_created_at = 1, .content_updated_at = 2, .size = folder ? 0 : 10,
                               .is_deleted = false, .native_id = native_id, .checksum = folder ? "" : "abc"});
}

inline LocalNativeID local_native_id(LocalItemID id, bool folder = false) {
  const auto number = static_cast<std::uint64_t>(1000 + id);
  return folder ? LocalNativeID{number, NativeItemType::FOLDER} : LocalNativeID{number, NativeItemType::FILE, 1};
}

// Events of the local side "local_2".
struct LocalEvents {
  static std::shared_ptr<SyncEvent> create(LocalItemID id, LocalItemID parent, std::string name, bool folder = false) {
    return SyncEvent::create(kLocal, SyncEventType::CREATE, local_state(id, parent, std::move(name), folder));
  }
  static std::shared_ptr<SyncEvent> edit(LocalItemID id, LocalItemID parent, std::string name,
                                         std::optional<LocalNativeID> old_native_id = {},
                                         std::optional<std::int64_t> inode = {}) {
    SyncEvent::Options options;
    options.old_native_id = old_native_id ? std::optional<NativeID>(*old_native_id)
                                          : std::optional<NativeID>(local_native_id(id));
    return SyncEvent::create(kLocal, SyncEventType::EDIT, local_state(id, parent, std::move(name), false, inode),
                             std::move(options));
  }
  static std::shared_ptr<SyncEvent> move(LocalItemID id, LocalItemID old_parent, std::string old_name,
                                         LocalItemID parent, std::string name, bool folder = false) {
    SyncEvent::Options options;
    options.old_location = ItemLocation{ItemID(old_parent), std::move(old_name)};
    return SyncEvent::create(kLocal, SyncEventType::MOVE, local_state(id, parent, std::move(name), folder),
                             std::move(options));
  }
  static std::shared_ptr<SyncEvent> remove(LocalItemID id, LocalItemID parent, std::string name, bool folder = false) {
    SyncEvent::Options options;
    options.old_location = ItemLocation{ItemID(parent), name};
    options.old_native_id = NativeID(local_native_id(id, folder));
    return SyncEvent::create(kLocal, SyncEventType::DELETE, local_state(id, parent, std::move(name), folder),
                             std::move(options));
  }
  static std::shared_ptr<SyncEvent> lock_change(LocalItemID id, LocalItemID parent, std::string name) {
    return SyncEvent::create(kLocal, SyncEventType::LOCK_CHANGE, local_state(id, parent, std::move(name)));
  }
  // An event of the type on file `id` in folder `parent` (a MOVE comes from "old" in the same folder).
  static std::shared_ptr<SyncEvent> of_type(std::string_view type, LocalItemID id, LocalItemID parent = 0,
                                            std::string name = "f") {
    if (type == SyncEventType::CREATE) return create(id, parent, name);
    if (type == SyncEventType::EDIT) return edit(id, parent, name);
    if (type == SyncEventType::MOVE) return move(id, parent, "old", parent, name);
    if (type == SyncEventType::DELETE) return remove(id, parent, name);
    return lock_change(id, parent, name);
  }
};

// Records what the queue tells its side's store, as lines "add 5", "remove 5", "replace 5,7 by 5".
class RecordingStateStore final : public StateStore {
 public:
  RecordingStateStore() : StateStore(kLocal) {}
  HighWaterMarkState high_water_mark_state() const override { return {}; }
  void add_sync_event(const SyncEvent& e) override { record("add " + std::to_string(e.seq_no())); }
  void remove_sync_event(const SyncEvent& e) override { record("remove " + std::to_string(e.seq_no())); }
  SyncEvents get_stored_sync_events() override { return {}; }
  void replace_sync_events(const SyncEvents& to_remove, const SyncEvents& to_add) override {
    record("replace " + numbers(to_remove) + " by " + numbers(to_add));
  }
  void delete_all_data() override {}
  void start_tracking_fle(const TrackingNumber&, std::int64_t) override {}
  void discard_fle(const TrackingNumber&) override {}

  std::vector<std::string> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  static std::string numbers(const SyncEvents& events) {
    std::string text;
    for (const auto& e : events) text += (text.empty() ? "" : ",") + std::to_string(e->seq_no());
    return text;
  }
  void record(std::string line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A monotonic clock that moves only when told; a wait on it returns when the clock moved (or at
// once, spuriously, as a condition wait may). The UTC clock of the fixture moves with it, as the
// two do on a real machine.
class FakeTimerClock {
 public:
  double now() {
    std::lock_guard guard(mutex_);
    return now_;
  }
  // The seconds the clock has been moved since its start.
  double advanced() const {
    std::lock_guard guard(mutex_);
    return now_ - kStart;
  }
  void advance(double seconds) {
    std::lock_guard guard(mutex_);
    now_ += seconds;
  }
  // The number of waits begun so far.
  int waits() {
    std::lock_guard guard(mutex_);
    return waits_;
  }
  SyncEventQueue::TimerWait timer_wait() {
    return [this](SyncEventQueue::TimerLock& lock, std::condition_variable_any& condition, Seconds) {
      {
        std::lock_guard guard(mutex_);
        ++waits_;
      }
      // Wakes for the timer's own reasons too; each wait lasts at most a millisecond of real time,
      // after which the timer looks at this clock again.
      condition.wait_for(lock, std::chrono::milliseconds(1));
    };
  }

 private:
  static constexpr double kStart = 1000.0;
  mutable std::mutex mutex_;
  double now_ = kStart;
  int waits_ = 0;
};

// Keeps the work the queue starts on worker threads; the test runs it inline or on a thread.
class HeldWorkers {
 public:
  SyncEventQueue::WorkerStarter starter() {
    return [this](std::function<void()> work) {
      std::lock_guard guard(mutex_);
      held_.push_back(std::move(work));
      ++started_;
    };
  }
  // Runs every held piece of work on the calling thread, including work started meanwhile.
  void run_all() {
    while (true) {
      std::function<void()> work;
      {
        std::lock_guard guard(mutex_);
        if (held_.empty()) return;
        work = std::move(held_.front());
        held_.pop_front();
      }
      work();
    }
  }
  int started() {
    std::lock_guard guard(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> held_;
  int started_ = 0;
};

// A local queue with a recording store, a real item status tracker over `sides`, fake monotonic and
// UTC clocks that move together, and held retry passes.
class SyncEventQueueFixture : public ConfigurationTest {
 protected:
  SyncEventQueueFixture() {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    tracker_.emplace(sides_.arguments(refresher_));
  }

  std::shared_ptr<SyncEventQueue> make_queue(SyncEventQueue::WorkerStarter starter = {}) {
    SyncEventQueue::Options options;
    options.state_store = store_;
    options.item_status_tracker = &*tracker_;
    options.utc_now = [this] { return utc_now(); };
    options.monotonic_now = [this] { return clock_.now(); };
    options.timer_wait = clock_.timer_wait();
    options.start_worker = starter ? std::move(starter) : workers_.starter();
    options.thread_wait_timeout = Seconds(20);
    return SyncEventQueue::create(kLocal, std::move(options));
  }

  // The fake UTC time: `utc_now_` when the fake clock started, plus what it has been moved since.
  UtcTime utc_now() const {
    return utc_now_ + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(clock_.advanced()));
  }

  Sides sides_;
  std::shared_ptr<RecordingRefresher> refresher_ = std::make_shared<RecordingRefresher>();
  std::optional<ItemStatusTracker> tracker_;
  std::shared_ptr<RecordingStateStore> store_ = std::make_shared<RecordingStateStore>();
  UtcTime utc_now_ = UtcTime(std::chrono::seconds(1'800'000'000));
  FakeTimerClock clock_;
  HeldWorkers workers_;
};

}  // namespace quarn::test_support
