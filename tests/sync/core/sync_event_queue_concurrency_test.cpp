// The sync event queue under many executors at once: real reader queues, executors that block in
// their reader queue's take, results from many threads, and the wake-ups the execution controller
// gives (the reader hook, and a wake on every finished or failed event).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/thread_test_utils.h"
#include "sync/core/bounded_pausable_disposable_sync_event_queue.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue.h"
#include "sync/core/sync_event_queue_test_support.h"
#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

using S = SyncEventState;
using E = test_support::LocalEvents;

constexpr std::string_view COMMAND = SyncEventExecutorType::COMMAND_SYNC_EVENTS;
constexpr std::string_view CONTENT = SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS;

class SyncEventQueueConcurrencyTest : public test_support::SyncEventQueueFixture {};

// Wires reader queues to a sync event queue as the execution controller does.
class Readers {
 public:
  Readers(const std::shared_ptr<SyncEventQueue>& queue, int command_readers, int content_readers)
      : command_(std::make_shared<BoundedPausableDisposableSyncEventQueue>(command_readers, COMMAND, queue)),
        content_(std::make_shared<BoundedPausableDisposableSyncEventQueue>(content_readers, CONTENT, queue)) {
    queue->set_reader_hook([this](std::string_view type) { of(type).notify(); });
    queue->set_add_sync_event([this](const std::shared_ptr<SyncEvent>& e) {
      of(SyncEventExecutorType::get_executor_type(*e)).put_sync_event(e);
    });
    subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncEventStateChangedNotification>(
        "SyncExecutionController", [this](const SyncEventStateChangedNotification& n) {
          if (n.new_event_state().is(S::UNPROCESSED_FOR_RETRY) || n.new_event_state().is(S::IN_PROCESS)) return;
          command_->notify();
          content_->notify();
        });
  }
  ~Readers() { NotificationCenter::get_shared_instance().unsubscribe("SyncExecutionController", subscription_); }

  BoundedPausableDisposableSyncEventQueue& of(std::string_view type) { return type == COMMAND ? *command_ : *content_; }
  void dispose() {
    command_->dispose();
    content_->dispose();
  }

 private:
  std::shared_ptr<BoundedPausableDisposableSyncEventQueue> command_;
  std::shared_ptr<BoundedPausableDisposableSyncEventQueue> content_;
  Subscription subscription_;
};

// 1,000 events (50 folders of 19 files) and 16 executors: every event succeeds once, files only
// after their folder, never two events of one item at once, and results that ask for a retry or
// fail now and then.
TEST_F(SyncEventQueueConcurrencyTest, SixteenExecutorsWorkOffAThousandEventsWithTheirDependencies) {
  auto queue = make_queue([](std::function<void()> work) { std::thread(std::move(work)).detach(); });
  Readers readers(queue, 4, 12);

  std::mutex mutex;
  std::set<ItemID> running;           // items with an event being executed
  std::set<ItemID> folders_done;      // folders whose CREATE succeeded
  std::vector<std::string> problems;  // guarded by mutex
  std::atomic<int> succeeded{0};
  constexpr int kFolders = 50;
  constexpr int kFilesPerFolder = 19;
  constexpr int kEvents = kFolders * (kFilesPerFolder + 1);

  auto executor = [&](std::string_view type, unsigned seed) {
    std::mt19937 random(seed);
    auto& reader = readers.of(type);
    while (true) {
      SyncEvents events;
      try {
        events = reader.get();
      } catch (const QueueDisposedError&) {
        return;
      }
      for (const auto& e : events) {
        const ItemID item = *e->source_item_id();
        {
          std::lock_guard guard(mutex);
          if (!running.insert(item).second) problems.push_back("two events in process on " + to_string(item));
          if (e->is_create() && e->parent_item_id() != ItemID(LocalItemID{0}) &&
              !folders_done.contains(*e->parent_item_id())) {
            problems.push_back("a file ran before its folder: " + e->to_string_without_edges());
          }
        }
        const int outcome = std::uniform_int_distribution<int>(0, 9)(random);
        for (int k = 0; k < 20; ++k) std::this_thread::yield();  // the work, while the item is marked running
        {
          std::lock_guard guard(mutex);
          running.erase(item);
        }
        if (outcome == 0) {
          queue->update_sync_event(e, S(S::UNPROCESSED_FOR_RETRY),
                                   std::make_shared<RetryConditionDetails>(RetryCondition::IMMEDIATE));
        } else if (outcome == 1) {
          queue->update_sync_event(e, S(S::UNPROCESSED));
        } else {
          if (e->is_create() && e->new_source_item_state()->item_type() == ItemType::FOLDER) {
            std::lock_guard guard(mutex);
            folders_done.insert(item);
          }
          queue->update_sync_event(e, S(S::SUCCEEDED));
          ++succeeded;
        }
      }
    }
  };
  std::vector<std::thread> executors;
  for (unsigned k = 0; k < 4; ++k) executors.emplace_back(executor, COMMAND, k);
  for (unsigned k = 0; k < 12; ++k) executors.emplace_back(executor, CONTENT, 100 + k);

  // Two producers, each putting whole folders (the folder first, then its files).
  auto producer = [&](int first) {
    for (int f = first; f < kFolders; f += 2) {
      const LocalItemID folder = 1000 + f;
      queue->add_sync_event(E::create(folder, 0, "d" + std::to_string(f), true));
      for (int k = 0; k < kFilesPerFolder; ++k) {
        queue->add_sync_event(E::create(folder * 100 + k, folder, "f" + std::to_string(k)));
      }
    }
  };
  std::thread p0(producer, 0);
  std::thread p1(producer, 1);
  p0.join();
  p1.join();

  EXPECT_TRUE(testing::wait_until([&] { return succeeded.load() == kEvents; }, std::chrono::seconds(120)))
      << succeeded.load() << " of " << kEvents;
  EXPECT_TRUE(queue->wait_on_no_remaining_work(Seconds(20)));
  readers.dispose();
  for (auto& t : executors) t.join();
  std::lock_guard guard(mutex);
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_TRUE(queue->queued_events().empty());
  EXPECT_EQ(queue->consistency_problems(), std::vector<std::string>{});
}

// The cloud monitor's store cleaning takes the queue lock first, then its store lock, both from
// the queue's own "turned idle" notification and from a scanner thread; executors meanwhile take
// the queue lock and then the store lock through the queue's state store.
class LockedStore final : public StateStore {
 public:
  explicit LockedStore(RankedMutex& store_lock) : StateStore(test_support::kLocal), store_lock_(store_lock) {}
  HighWaterMarkState high_water_mark_state() const override { return {}; }
  void add_sync_event(const SyncEvent&) override { std::lock_guard guard(store_lock_); }
  void remove_sync_event(const SyncEvent&) override { std::lock_guard guard(store_lock_); }
  SyncEvents get_stored_sync_events() override { return {}; }
  void replace_sync_events(const SyncEvents&, const SyncEvents&) override { std::lock_guard guard(store_lock_); }
  void delete_all_data() override {}
  void start_tracking_fle(const TrackingNumber&, std::int64_t) override {}
  void discard_fle(const TrackingNumber&) override {}

 private:
  RankedMutex& store_lock_;
};

TEST_F(SyncEventQueueConcurrencyTest, StoreCleaningTakesTheQueueLockBeforeTheStoreLock) {
  RankedMutex store_lock{LockLevel::state_store};
  SyncEventQueue::Options options;
  options.state_store = std::make_shared<LockedStore>(store_lock);
  options.item_status_tracker = &*tracker_;
  options.start_worker = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  auto queue = SyncEventQueue::create(test_support::kLocal, std::move(options));
  std::atomic<int> cleanings{0};
  auto clean = [&] {
    auto queue_lock = queue->acquire_queue_lock();
    std::lock_guard guard(store_lock);
    if (!queue->has_work()) {
      (void)queue->items_with_pending_sync_events();
      ++cleanings;
    }
  };
  auto subscription = NotificationCenter::get_shared_instance().subscribe<SyncEventQueueStateChangedNotification>(
      "QuarnFSMonitor", [&](const SyncEventQueueStateChangedNotification& n) {
        if (n.is_empty()) clean();
      });
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    while (!stop) clean();
  });
  std::vector<std::thread> executors;
  for (int k = 0; k < 4; ++k) {
    executors.emplace_back([&, k] {
      for (int i = 0; i < 100; ++i) {
        auto e = E::create(10'000 * (k + 1) + i, 0, "f");
        queue->put_sync_event(e);
        for (const auto& taken : queue->get_executable_sync_events(CONTENT)) {
          queue->update_sync_event(taken, S(S::SUCCEEDED));
        }
      }
    });
  }
  for (auto& t : executors) t.join();
  // Whatever is left is handed out and finished here.
  while (true) {
    SyncEvents taken = queue->get_executable_sync_events(CONTENT);
    if (taken.empty()) break;
    for (const auto& e : taken) queue->update_sync_event(e, S(S::SUCCEEDED));
  }
  stop = true;
  scanner.join();
  NotificationCenter::get_shared_instance().unsubscribe("QuarnFSMonitor", subscription);
  EXPECT_FALSE(queue->has_work());
  EXPECT_GT(cleanings.load(), 0);
}

}  // namespace
}  // namespace quarn
