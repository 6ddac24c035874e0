/*
 * Creates, reads and resets shared instances of small classes, each built to provoke one
 * situation: a race, a missing or repeated creation, a constructor that asks for itself or for
 * another singleton, and a constructor that throws. The instances and their flags are static and
 * outlive a test, so tests reset what they use. Errors of the singleton itself are read through
 * error_of.
 */
#include "desktop_utils/singleton.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using ::testing::EndsWith;

class LazyCounter final : public Singleton<LazyCounter> {
 public:
  // Lets get_shared_instance create the object on first use. ExplicitService does not set this and
  // has to be created through init_shared_instance.
  static constexpr bool explicit_init_required = false;
  // Atomic because several constructors would run at once if the singleton let more than one
  // thread through.
  static inline std::atomic<int> constructed{0};

  LazyCounter() {
    ++constructed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window of the race
  }
};

class ExplicitService final : public Singleton<ExplicitService> {
 public:
  explicit ExplicitService(std::string name) : name(std::move(name)) {}
  std::string name;
};

// Its constructor reads its own shared instance the first time.
class SelfReading final : public Singleton<SelfReading> {
 public:
  static constexpr bool explicit_init_required = false;
  // Turned off later in the test so that the same class can also be built normally.
  static inline bool read_itself = true;
  SelfReading() {
    if (read_itself) get_shared_instance();
  }
};

// Its constructor creates another singleton on the same thread.
class Outer final : public Singleton<Outer> {
 public:
  static constexpr bool explicit_init_required = false;
  // Would raise if an ExplicitService already existed, so the test resets that class first. The
  // pointer is valid only until ExplicitService is reset.
  Outer() : inner(&ExplicitService::init_shared_instance("made by outer")) {}
  ExplicitService* inner;
};

class Failing final : public Singleton<Failing> {
 public:
  static constexpr bool explicit_init_required = false;
  static inline bool fail = true;
  Failing() {
    if (fail) throw std::runtime_error("cannot start");
  }
};

// Returns the message of a SingletonError, or "no error", which matches none of the expected
// texts. Other exceptions pass through to the test.
std::string error_of(auto&& call) {
  try {
    call();
  } catch (const SingletonError& error) {
    return error.what();
  }
  return "no error";
}

TEST(SingletonTest, ThreadsRacingForALazyInstanceBuildOne) {
  LazyCounter::reset_shared_instance();
  // Cleared after the reset so that only constructions from the race are counted.
  LazyCounter::constructed = 0;
  constexpr int thread_count = 16;
  std::vector<LazyCounter*> seen(thread_count, nullptr);
  // Holds each thread until all 16 have arrived, so that their requests overlap during the
  // constructor's 20 ms sleep.
  std::latch start(thread_count);
  std::vector<std::thread> threads;
  for (int i = 0; i < thread_count; ++i) {
    threads.emplace_back([&seen, &start, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element, so no lock is needed; the elements are read after
      // the joins.
      seen[i] = &LazyCounter::get_shared_instance();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(LazyCounter::constructed, 1);
  for (auto* instance : seen) EXPECT_EQ(instance, seen[0]);
  EXPECT_TRUE(LazyCounter::is_inited());
  LazyCounter::reset_shared_instance();
  EXPECT_FALSE(LazyCounter::is_inited());
}

TEST(SingletonTest, ExplicitInstancesMustBeCreatedOnceBeforeUse) {
  ExplicitService::reset_shared_instance();
  EXPECT_EQ(error_of([] { ExplicitService::get_shared_instance(); }),
            "quarn::(anonymous namespace)::ExplicitService singleton not inited yet");
  EXPECT_EQ(ExplicitService::init_shared_instance("first").name, "first");
  EXPECT_EQ(ExplicitService::get_shared_instance().name, "first");
  // The refused second creation must leave the first object in place, as the next check shows.
  EXPECT_EQ(error_of([] { ExplicitService::init_shared_instance("second"); }),
            "quarn::(anonymous namespace)::ExplicitService singleton inited multiple times");
  EXPECT_EQ(ExplicitService::get_shared_instance().name, "first");
  ExplicitService::reset_shared_instance();
  EXPECT_EQ(ExplicitService::init_shared_instance("again").name, "again");
  ExplicitService::reset_shared_instance();
}

TEST(SingletonTest, ReentrantCreationOfTheSameClassRaisesInsteadOfDeadlocking) {
  SelfReading::reset_shared_instance();
  SelfReading::read_itself = true;
  EXPECT_THAT(error_of([] { SelfReading::get_shared_instance(); }),
              EndsWith("SelfReading singleton requested while it is being created"));
  // The exception left the constructor, so no half-built instance may remain and a later request
  // can try again.
  EXPECT_FALSE(SelfReading::is_inited());
  SelfReading::read_itself = false;
  EXPECT_NO_THROW(SelfReading::get_shared_instance());
  SelfReading::reset_shared_instance();
}

TEST(SingletonTest, AConstructorMayCreateOtherSingletonsOnItsThread) {
  ExplicitService::reset_shared_instance();
  Outer::reset_shared_instance();
  Outer& outer = Outer::get_shared_instance();
  EXPECT_EQ(outer.inner, &ExplicitService::get_shared_instance());
  EXPECT_EQ(outer.inner->name, "made by outer");
  // Outer goes first because it holds a pointer to the ExplicitService instance.
  Outer::reset_shared_instance();
  ExplicitService::reset_shared_instance();
}

TEST(SingletonTest, AFailedConstructionLeavesNoInstanceAndCanBeRetried) {
  Failing::fail = true;
  // The constructor's exception reaches the caller, and the class must not count as inited
  // afterwards.
  EXPECT_THROW(Failing::get_shared_instance(), std::runtime_error);
  EXPECT_FALSE(Failing::is_inited());
  Failing::fail = false;
  EXPECT_NO_THROW(Failing::get_shared_instance());
  Failing::reset_shared_instance();
}

}  // namespace
}  // namespace quarn
