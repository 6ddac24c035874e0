/*
 * Settles promises by hand, gathers them with all_of and fills them from functions run by spawn,
 * checking values, errors and callback timing. The hand-settled tests stay on one thread, so
 * callbacks run inside fulfill or reject and the locals they capture by reference can be checked
 * on the next line. The spawn tests wait up to 20 seconds for results that normally arrive far
 * sooner.
 */
#include "desktop_utils/promise.h"

#include "desktop_utils/event.h"
#include "desktop_utils/spawn.h"
#include "support/thread_test_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarn {
namespace {

// An exception_ptr can only be inspected by rethrowing it. The pointer must not be null, and an
// exception not derived from std::exception passes on to the caller.
std::string rejection_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(PromiseTest, CallbacksRunOnceSettledOrAtOnceWhenAlreadySettled) {
  Promise<int> promise;
  std::vector<std::string> calls;
  promise.on_completion([&](const int& v) { calls.push_back("first " + std::to_string(v)); });
  // Sits between two recording callbacks: "second 7" shows that its exception neither stops the
  // later ones nor escapes fulfill.
  promise.on_completion([&](const int&) { throw std::runtime_error("a failing callback"); });
  promise.on_completion([&](const int& v) { calls.push_back("second " + std::to_string(v)); });
  EXPECT_TRUE(promise.is_pending());
  EXPECT_TRUE(calls.empty());
  promise.fulfill(7);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second 7"}));
  promise.on_completion([&](const int& v) { calls.push_back("late " + std::to_string(v)); });
  EXPECT_EQ(calls.back(), "late 7");
  EXPECT_EQ(promise.get(), 7);
  EXPECT_TRUE(promise.is_fulfilled());
  EXPECT_THROW(promise.fulfill(8), std::logic_error);
  EXPECT_EQ(promise.get(), 7);
}

TEST(PromiseTest, RejectionReachesRejectedCallbacksAndGet) {
  Promise<void> promise;
  std::string seen;
  promise.on_completion([&] { seen = "fulfilled"; }, [&](std::exception_ptr e) { seen = rejection_text(e); });
  promise.reject(std::make_exception_ptr(std::runtime_error("disk full")));
  EXPECT_EQ(seen, "disk full");
  EXPECT_TRUE(promise.is_rejected());
  EXPECT_THROW(promise.get(), std::runtime_error);
  Promise<int> pending;
  // While the promise stays pending, wait reports the timeout by returning false and get by
  // throwing.
  EXPECT_FALSE(pending.wait(Seconds(0.01)));
  EXPECT_THROW(pending.get(Seconds(0.01)), PromiseTimeout);
}

TEST(PromiseTest, AllOfGathersValuesInOrder) {
  std::vector<Promise<int>> promises(3);
  auto all = all_of(promises);
  // Settled in the order 2, 0, 1, yet the result follows positions: 1, 2, 3.
  promises[2].fulfill(3);
  promises[0].fulfill(1);
  EXPECT_TRUE(all.is_pending());
  promises[1].fulfill(2);
  EXPECT_EQ(all.get(Seconds(0)), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(all_of(std::vector<Promise<int>>{}).is_fulfilled());
}

TEST(PromiseTest, AllOfIsRejectedByItsOneFailure) {
  std::vector<Promise<void>> promises(3);
  auto all = all_of(promises);
  std::atomic<int> rejections{0};
  all.on_completion([] { ADD_FAILURE() << "fulfilled despite a failure"; }, [&](std::exception_ptr) { ++rejections; });
  promises[0].fulfill();
  promises[1].reject(std::make_exception_ptr(std::invalid_argument("second failed")));
  // Arrives after the rejection and must not settle the combined promise a second time.
  promises[2].fulfill();
  EXPECT_EQ(rejections, 1);
  try {
    all.get(Seconds(0));
    ADD_FAILURE() << "no rejection";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "second failed");
  }
}

TEST(SpawnTest, FulfilsWithTheResultOrRejectsWithTheFailure) {
  auto sum = spawn([](int a, int b) { return a + b; }, 2, 3);
  EXPECT_EQ(sum.get(Seconds(20)), 5);

  auto failed = spawn([] {
    throw std::out_of_range("no such item");
    // Never reached; it makes the lambda return int instead of void.
    return 0;
  });
  EXPECT_TRUE(failed.wait(Seconds(20)));
  EXPECT_THROW(failed.get(), std::out_of_range);
}

TEST(SpawnTest, ManySpawnedTasksCombineUnderAllOf) {
  // Captured by value as shared pointers, so the tasks can still use both if the ASSERT below ends
  // the test early.
  auto gate = std::make_shared<Event>();
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::vector<Promise<void>> tasks;
  for (int i = 0; i < 8; ++i)
    tasks.push_back(spawn([gate, counter] {
      gate->wait();
      ++*counter;
    }));
  auto done = std::make_shared<Event>();
  all_of(tasks).on_completion([done] { done->set(); });
  // Each task blocks on the gate first, so this holds however the threads are scheduled.
  EXPECT_FALSE(done->is_set());
  gate->set();
  ASSERT_TRUE(done->wait(Seconds(20)));
  EXPECT_EQ(*counter, 8);
}

}  // namespace
}  // namespace quarn
