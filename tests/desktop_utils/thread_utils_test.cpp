/*
 * Tests the helpers that tell which thread is running, what it is called and what each thread is
 * doing. Threads come in three kinds here: the main thread, those made through Thread, which are
 * registered under their name, and plain std::thread ones, which are not. Several tests hold a
 * thread on an Event while its registration, system name or stack is examined, and release it only
 * afterwards. The tests must run on the main thread.
 */
#include "desktop_utils/thread_utils.h"

#include "desktop_utils/quarn_assert.h"

#include "desktop_utils/event.h"
#include "desktop_utils/thread.h"
#include "support/thread_test_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>

namespace quarn {
namespace {

using ::testing::HasSubstr;

// Searches the list returned at this moment, so the answer can change right after; callers poll it
// or first wait for the thread to end.
bool is_registered(const std::string& name) {
  auto threads = registered_threads();
  return std::any_of(threads.begin(), threads.end(), [&](const ThreadInfo& t) { return t.name == name; });
}

TEST(ThreadUtilsTest, TheTestRunnerRunsOnTheMainThread) {
  EXPECT_TRUE(is_on_main_thread());
  EXPECT_EQ(current_thread_name(), "MainThread");
  ThreadInfo main_thread = get_main_thread();
  EXPECT_EQ(main_thread.name, "MainThread");
  EXPECT_EQ(main_thread.native_id, current_native_thread_id());
}

TEST(ThreadUtilsTest, ForeignThreadsHaveADummyNameAndAreNotMain) {
  std::string name;
  // Starts as true so that the check below fails unless the thread really stored false.
  bool on_main = true;
  std::thread foreign([&] {
    name = current_thread_name();
    on_main = is_on_main_thread();
  });
  foreign.join();
  EXPECT_THAT(name, ::testing::StartsWith("Dummy-"));
  EXPECT_FALSE(on_main);
}

TEST(ThreadUtilsTest, NamesLongerThanTheSystemKeepsAreKeptWhole) {
  auto release = std::make_shared<Event>();
  auto seen = std::make_shared<std::string>();
  Thread thread(
      [release, seen] {
        *seen = current_thread_name();
        // Keeps the thread alive while the test looks it up in the registry and in /proc.
        release->wait();
      },
      "MetricsScheduler");  // 16 bytes: one more than a Linux thread name holds
  thread.start();
  // Registration may come a little after start() returns, hence the polling.
  ASSERT_TRUE(testing::wait_until([&] { return is_registered("MetricsScheduler"); }));
  // A thread that is registered under its name already tells its system id.
  ASSERT_TRUE(thread.native_id().has_value());
  // The kernel keeps 15 bytes of a thread name and the comm file adds a line end, so the 16 bytes
  // of "MetricsScheduler" read back as "MetricsSchedule\n".
  char system_name[32] = {};
  std::string comm_path = fmt::format("/proc/self/task/{}/comm", *thread.native_id());
  FILE* comm = std::fopen(comm_path.c_str(), "r");
  ASSERT_NE(comm, nullptr);
  ASSERT_NE(std::fgets(system_name, sizeof system_name, comm), nullptr);
  std::fclose(comm);
  EXPECT_EQ(std::string(system_name), "MetricsSchedule\n");
  // Release comes after the read, because the thread's /proc entry goes away when it ends.
  release->set();
  ASSERT_TRUE(thread.wait_for_end(Seconds(20)));
  EXPECT_EQ(*seen, "MetricsScheduler");
  EXPECT_FALSE(is_registered("MetricsScheduler"));
}

TEST(ThreadUtilsTest, SleepsCheckWhichThreadTheyAreOn) {
  // Even a sleep of zero length throws, so the thread check does not depend on any waiting.
  EXPECT_THROW(background_thread_sleep(Seconds(0)), AssertionError);
  EXPECT_NO_THROW(main_thread_sleep(Seconds(0.001)));
  EXPECT_NO_THROW(main_or_background_thread_sleep(Seconds(0.001)));
  // Collects two entries: whether the main-thread sleep failed with the expected text, and whether
  // both permitted sleeps returned. An exception from either sleep would leave the second entry
  // out.
  auto results = std::make_shared<std::vector<bool>>();
  Thread background([results] {
    try {
      main_thread_sleep(Seconds(0));
      results->push_back(false);
    } catch (const AssertionError& error) {
      results->push_back(std::string(error.what()).find("This thread is not the main thread.") != std::string::npos);
    }
    background_thread_sleep(Seconds(0.001));
    main_or_background_thread_sleep(Seconds(0.001));
    results->push_back(true);
  });
  background.start();
  ASSERT_TRUE(background.wait_for_end(Seconds(20)));
  EXPECT_EQ(*results, (std::vector<bool>{true, true}));
}

// Keeps a frame of its own on the parked thread's stack in every build: not inlined, and the wait
// is not its last act (an optimised build would otherwise jump to it as a tail call, leaving no
// frame of this function behind).
[[gnu::noinline]] void park_in_recognisable_frame(const std::shared_ptr<Event>& parked,
                                                   const std::shared_ptr<Event>& release) {
  parked->set();
  release->wait();
  // This emits no instruction, but the compiler must take it as touching memory, so it has to stay
  // after the wait.
  asm volatile("" ::: "memory");
}

TEST(ThreadUtilsTest, StackTracesListEveryThreadWithItsStack) {
  auto parked = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  Thread parked_thread([parked, release] { park_in_recognisable_frame(parked, release); }, "ParkedWorker");
  parked_thread.start();
  ASSERT_TRUE(parked->wait(Seconds(20)));
  // A plain std::thread has no registered name, which produces the "unknown name" heading checked
  // below.
  std::thread foreign([release] { release->wait(); });

  // The stacks are taken while both threads are still unreleased. Releasing and joining come
  // before the checks, so a failed ASSERT cannot destroy a joinable std::thread, which would end
  // the program.
  std::string traces = get_stack_traces();
  release->set();
  foreign.join();
  ASSERT_TRUE(parked_thread.wait_for_end(Seconds(20)));

  const std::string banner(70, '=');
  // Position 0 anchors the title, the banner and the first heading to the start of the text,
  // without fixing which thread comes first.
  EXPECT_EQ(traces.rfind("Stack traces:\n" + banner + "\nThread ", 0), 0u) << traces;
  EXPECT_THAT(traces, HasSubstr(banner + "\nThread MainThread\n" + banner + "\n"));
  EXPECT_THAT(traces, HasSubstr(banner + "\nThread ParkedWorker\n" + banner + "\n"));
  EXPECT_THAT(traces, HasSubstr("Thread with unknown name"));
  EXPECT_THAT(traces, HasSubstr("park_in_recognisable_frame"));
  EXPECT_THAT(traces, HasSubstr("get_stack_traces"));  // the caller's own stack
}

}  // namespace
}  // namespace quarn
