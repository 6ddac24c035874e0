#include "util/pausable_disposable_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "desktop_utils/event.h"
#include "support/thread_test_utils.h"
#include "util/bounded_pausable_disposable_queue.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using quarn::testing::wait_until;

// A reader thread that takes one item and records how its get ended.
struct Reader {
  std::atomic<bool> done{false};
  std::atomic<bool> disposed_error{false};
  std::atomic<int> value{-1};
  std::thread thread;

  template <typename Queue>
  void start(Queue& queue) {
    thread = std::thread([this, &queue] {
      try {
        value = queue.get();
      } catch (const QueueDisposedError&) {
        disposed_error = true;
      }
      done = true;
    });
  }
  bool finishes() {
    bool finished = wait_until([this] { return done.load(); });
    if (finished) thread.join();
    return finished;
  }
  ~Reader() {
    if (thread.joinable()) thread.join();
  }
};

// Counts the size checks, so that a test knows how far a reader or a writer has gone: each round of
// a reader checks twice, the last time under the read condition's mutex; a writer checks, under the
// storage mutex, before it waits for room.
template <typename Base>
class CountingQueue : public Base {
 public:
  using Base::Base;
  mutable std::atomic<int> size_checks{0};

 protected:
  std::size_t _qsize() const override {
    ++size_checks;
    return Base::_qsize();
  }
};

TEST(PausableDisposableQueueTest, BlockedReaderIsWokenByDisposeAndEverythingIsRefusedAfterwards) {
  PausableDisposableQueue<int> queue;
  queue.put(1);
  Reader first;
  first.start(queue);
  ASSERT_TRUE(first.finishes());
  EXPECT_EQ(first.value, 1);

  Reader blocked;
  blocked.start(queue);
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 1; }));
  EXPECT_FALSE(blocked.done);
  queue.put(2);  // a put just before dispose may be delivered or dropped, never both
  queue.dispose();
  ASSERT_TRUE(blocked.finishes());
  EXPECT_TRUE(blocked.disposed_error || blocked.value == 2);
  EXPECT_THROW(queue.put(3), QueueDisposedError);
  EXPECT_THROW(queue.get(false), QueueDisposedError);
  EXPECT_THROW(queue.get(), QueueDisposedError);
  EXPECT_EQ(queue.qsize(), 0u);
}

TEST(PausableDisposableQueueTest, PausedQueueHoldsItsItemsUntilResumed) {
  PausableDisposableQueue<int> queue;
  queue.pause();
  queue.put(7);
  queue.put(8);
  EXPECT_THROW(queue.get(false), QueuePausedError);
  Reader reader;
  reader.start(queue);
  // Waiting although items are queued: only resume wakes it.
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 1; }));
  EXPECT_FALSE(reader.done);
  queue.resume();
  ASSERT_TRUE(reader.finishes());
  EXPECT_EQ(reader.value, 7);
  EXPECT_EQ(queue.get(false), 8);
  EXPECT_THROW(queue.get(false), QueueEmpty);
}

TEST(PausableDisposableQueueTest, TimeoutBoundsEachWaitNotTheCall) {
  CountingQueue<PausableDisposableQueue<int>> queue;
  std::atomic<int> value{-1};
  std::thread reader([&] { value = queue.get(true, Seconds(0.002)); });
  // Each round of the reader checks the size twice and then waits at most 2 ms: after 20 checks,
  // nine waits at least have run out without ending the call.
  ASSERT_TRUE(wait_until([&] { return queue.size_checks >= 20; }));
  EXPECT_EQ(value, -1);
  queue.put(3);
  reader.join();
  EXPECT_EQ(value, 3);
}

// Wakes readers only for even items, as the sync engine's queue wakes them only for ready events,
// and counts the wake-ups it sends.
class EvenWakingQueue : public CountingQueue<PausableDisposableQueue<int>> {
 public:
  std::atomic<int> wake_ups{0};
  void notify() override {
    ++wake_ups;
    CountingQueue::notify();
  }

 protected:
  bool _should_notify(const int& item) override { return item % 2 == 0; }
};

TEST(PausableDisposableQueueTest, ShouldNotifyDecidesWhetherAPutWakesAReader) {
  EvenWakingQueue queue;
  Reader reader;
  reader.start(queue);
  // The reader waits (or is about to, holding the read condition's mutex, which a waking put needs).
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 1; }));
  queue.put(1);
  EXPECT_EQ(queue.wake_ups, 0) << "an odd item wakes nobody";
  queue.put(2);
  EXPECT_EQ(queue.wake_ups, 1);
  ASSERT_TRUE(reader.finishes());
  EXPECT_EQ(reader.value, 1);
  EXPECT_EQ(queue.get(false), 2);
}

TEST(PausableDisposableQueueTest, DisposeWakesAWriterWaitingForRoom) {
  CountingQueue<PausableDisposableQueue<int>> queue(1);
  queue.put(1);
  EXPECT_THROW(queue.put(2, false), QueueFull);
  EXPECT_THROW(queue.put(2, true, Seconds(0.01)), QueueFull);
  const int checks_before = queue.size_checks;
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    try {
      queue.put(2);
    } catch (const QueueDisposedError&) {
      refused = true;
    }
  });
  // The writer has found the queue full, under the lock that dispose needs: it waits for room.
  ASSERT_TRUE(wait_until([&] { return queue.size_checks > checks_before; }));
  queue.dispose();
  writer.join();
  EXPECT_TRUE(refused);
}

TEST(BoundedPausableDisposableQueueTest, ReaderBeyondTheBoundWaitsEvenWithItemsQueued) {
  BoundedPausableDisposableQueue<int> queue(2);
  for (int i = 1; i <= 3; ++i) queue.put(i);
  std::optional<BoundedPausableDisposableQueue<int>::ReadContext> first(queue.get_with_context());
  std::optional<BoundedPausableDisposableQueue<int>::ReadContext> second(queue.get_with_context());
  EXPECT_EQ(first->item(), 1);
  EXPECT_EQ(second->item(), 2);

  Reader third;
  third.start(queue);
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 1; }));
  EXPECT_FALSE(third.done);  // item 3 waits, and so does the reader: both permits are taken
  first.reset();             // the first item is processed: its permit comes back
  ASSERT_TRUE(third.finishes());
  EXPECT_EQ(third.value, 3);
}

// A reader that keeps its item (and its place inside the bound) until released.
struct HoldingReader {
  std::atomic<int> value{-1};
  std::thread thread;

  void start(BoundedPausableDisposableQueue<int>& queue, std::atomic<int>& taken, std::atomic<int>& in_flight,
             std::atomic<int>& max_in_flight, Event& release) {
    thread = std::thread([&, this] {
      try {
        auto context = queue.get_with_context();
        value = context.item();
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        ++taken;
        release.wait();
        --in_flight;
      } catch (const QueueDisposedError&) {
      }
    });
  }
  ~HoldingReader() {
    if (thread.joinable()) thread.join();
  }
};

TEST(BoundedPausableDisposableQueueTest, ALimitChangeTakesEffectAtOnceAlsoForReadersAlreadyWaiting) {
  BoundedPausableDisposableQueue<int> queue(2);
  std::atomic<int> taken{0}, in_flight{0}, max_in_flight{0};
  Event release;
  HoldingReader first, second;
  first.start(queue, taken, in_flight, max_in_flight, release);
  second.start(queue, taken, in_flight, max_in_flight, release);
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 2; }));
  // Waiting for an item is not being inside: both places are free.
  EXPECT_EQ(queue.available_permits(), 2);
  EXPECT_EQ(queue.readers_inside(), 0);

  queue.set_max_concurrent_readers(1);  // binds the two waiting readers at once
  queue.put(10);
  queue.put(11);
  ASSERT_TRUE(wait_until([&] { return taken.load() == 1; }));
  EXPECT_EQ(queue.readers_inside(), 1);
  EXPECT_EQ(queue.qsize(), 1u);  // the other reader may not take 11 while one is inside
  EXPECT_EQ(queue.available_permits(), 0);

  release.set();
  ASSERT_TRUE(wait_until([&] { return taken.load() == 2; }));
  first.thread.join();
  second.thread.join();
  EXPECT_EQ(max_in_flight.load(), 1);
  EXPECT_EQ(std::set<int>({first.value, second.value}), std::set<int>({10, 11}));
}

TEST(BoundedPausableDisposableQueueTest, LoweringTheBoundToZeroReturnsAtOnceAndARaisedBoundAdmitsAWaitingReader) {
  BoundedPausableDisposableQueue<int> queue(2);
  queue.set_max_concurrent_readers(0);  // returns at once
  EXPECT_EQ(queue.max_concurrent_readers(), 0);
  queue.put(12);
  Reader late;
  late.start(queue);
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 1; }));
  EXPECT_FALSE(late.done);  // no place while the bound is 0
  EXPECT_EQ(queue.qsize(), 1u);
  queue.set_max_concurrent_readers(1);
  ASSERT_TRUE(late.finishes());
  EXPECT_EQ(late.value, 12);
  queue.set_max_concurrent_readers(1);  // no change: nothing happens
  EXPECT_EQ(queue.max_concurrent_readers(), 1);
}

TEST(BoundedPausableDisposableQueueTest, APausedQueueAdmitsNobodyAndDisposeEndsEveryWaiterWhateverTheBound) {
  // Readers waiting because of the bound, of the pause, or of both, all end at the dispose.
  for (const auto& [bound, paused] : std::vector<std::pair<int, bool>>{{0, false}, {0, true}, {3, true}}) {
    SCOPED_TRACE(::testing::Message() << "bound " << bound << " paused " << paused);
    BoundedPausableDisposableQueue<int> queue(bound);
    if (paused) queue.pause();
    for (int i = 0; i < 5; ++i) queue.put(i);
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < 4; ++i) {
      readers.push_back(std::make_unique<Reader>());
      readers.back()->start(queue);
    }
    ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 4; }));
    EXPECT_EQ(queue.readers_inside(), 0);
    EXPECT_EQ(queue.qsize(), 5u);
    queue.dispose();
    for (auto& reader : readers) {
      ASSERT_TRUE(reader->finishes());
      EXPECT_TRUE(reader->disposed_error);
    }
  }
}

TEST(BoundedPausableDisposableQueueTest, ReadersWaitingForAPermitEndWhenTheQueueIsDisposed) {
  BoundedPausableDisposableQueue<int> queue(1);
  queue.put(1);
  auto held = queue.get_with_context();
  queue.set_max_concurrent_readers(0);
  Reader waiting;
  waiting.start(queue);
  ASSERT_TRUE(wait_until([&] { return queue.waiting_readers() == 1; }));
  EXPECT_FALSE(waiting.done);
  queue.dispose();
  ASSERT_TRUE(waiting.finishes());
  EXPECT_TRUE(waiting.disposed_error);
  EXPECT_THROW(BoundedPausableDisposableQueue<int>(-1), ValueError);
}

// Producers put distinct numbers while readers take them and a third party pauses and resumes the
// queue (and moves the reader bound); then everything is delivered and the queue disposed.
template <typename Queue>
void run_stress(Queue& queue, bool change_bound, bool use_contexts) {
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 1500;
  constexpr int kReaders = 6;
  constexpr int kTotal = kProducers * kItemsEach;

  std::mutex delivered_mutex;
  std::vector<int> delivered;
  std::atomic<int> delivered_count{0};
  std::atomic<int> ended_disposed{0};
  std::atomic<int> ended_otherwise{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      try {
        while (true) {
          int item;
          if constexpr (requires { queue.get_with_context(); }) {
            if (use_contexts && r % 2 == 0) {
              auto context = queue.get_with_context();
              item = context.item();
            } else {
              item = queue.get();
            }
          } else {
            item = queue.get();
          }
          {
            std::lock_guard lock(delivered_mutex);
            delivered.push_back(item);
          }
          ++delivered_count;
        }
      } catch (const QueueDisposedError&) {
        ++ended_disposed;
      } catch (...) {
        ++ended_otherwise;
      }
    });
  }

  std::atomic<bool> producing{true};
  std::thread chaos([&] {
    std::mt19937 random(12345);
    while (producing) {
      if (random() % 2 == 0)
        queue.pause();
      else
        queue.resume();
      if constexpr (requires { queue.set_max_concurrent_readers(1); }) {
        if (change_bound) queue.set_max_concurrent_readers(static_cast<int>(random() % 5));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItemsEach; ++i) queue.put(p * kItemsEach + i);
    });
  }
  for (auto& producer : producers) producer.join();
  producing = false;
  chaos.join();

  queue.resume();
  if constexpr (requires { queue.set_max_concurrent_readers(1); }) queue.set_max_concurrent_readers(3);
  ASSERT_TRUE(wait_until([&] { return delivered_count.load() >= kTotal; }, std::chrono::seconds(120)));
  queue.dispose();
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(ended_disposed, kReaders);
  EXPECT_EQ(ended_otherwise, 0);
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kTotal));
  std::set<int> distinct(delivered.begin(), delivered.end());
  EXPECT_EQ(distinct.size(), delivered.size()) << "an item was delivered twice";
  EXPECT_EQ(*distinct.begin(), 0);
  EXPECT_EQ(*distinct.rbegin(), kTotal - 1);
}

TEST(PausableDisposableQueueStressTest, ProducersReadersPauseResumeDispose) {
  PausableDisposableQueue<int> queue;
  run_stress(queue, false, false);
}

TEST(PausableDisposableQueueStressTest, BoundedQueueOfLimitedSize) {
  PausableDisposableQueue<int> queue(16);
  run_stress(queue, false, false);
}

TEST(BoundedPausableDisposableQueueStressTest, ChangingBoundAndReadContexts) {
  BoundedPausableDisposableQueue<int> queue(3);
  run_stress(queue, true, true);
}

}  // namespace
}  // namespace quarn
