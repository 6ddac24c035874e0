/*
 * Checks how a one-shot result passes between threads: a caller asks for the value, with or
 * without a time limit, and gets it once another part of the program has set it. The cases cover
 * running out of time, reading the value repeatedly, refusing a second value, and waking several
 * waiters with a single call.
 */
#include "desktop_utils/answer.h"

#include "support/thread_test_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(AnswerTest, ResultTimesOutWithoutAValue) {
  Answer<int> answer;
  EXPECT_FALSE(answer.is_ready());
  auto before = std::chrono::steady_clock::now();
  EXPECT_THROW(answer.result(Seconds(0.1)), AnswerTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  // A zero limit still ends in the timeout error while no value is set, so it works as a poll.
  EXPECT_THROW(answer.result(Seconds(0)), AnswerTimeout);
}

TEST(AnswerTest, SetResultIsSeenByEveryLaterCallerAndOnlyOnce) {
  Answer<std::string> answer;
  answer.set_result("Delete");
  EXPECT_TRUE(answer.is_ready());
  EXPECT_EQ(answer.result(Seconds(0)), "Delete");
  EXPECT_EQ(answer.result(), "Delete");
  try {
    answer.set_result("Unsync");
    ADD_FAILURE() << "second set_result accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Can only set the result of an Answer once");
  }
  EXPECT_EQ(answer.result(), "Delete");
}

TEST(AnswerTest, EightWaitersAllReceiveTheOneResult) {
  Answer<int> answer;
  std::atomic<int> waiting{0};
  std::vector<int> received(8, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      ++waiting;
      // Half wait without limit, half with a generous one.
      received[i] = i % 2 ? answer.result() : answer.result(Seconds(60));
    });
  }
  // The counter rises just before each thread asks for the result, so reaching 8 means all have
  // started, though some may not be blocked yet.
  ASSERT_TRUE(testing::wait_until([&] { return waiting == 8; }));
  answer.set_result(42);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(received, std::vector<int>(8, 42));
}

}  // namespace
}  // namespace quarn
