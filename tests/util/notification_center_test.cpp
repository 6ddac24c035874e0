/*
 * Drives the shared notification center with posts keyed by notification class and posts keyed by
 * dotted text topics, and records in local variables what the callbacks receive. The fixture
 * renews the center around each test, so subscriptions do not leak from one test to the next.
 * Single-threaded tests pin down routing, nesting, exceptions, logging and allocation. Tests with
 * several threads check serialised delivery, concurrent delivery and unsubscribing during posts.
 * The replaced global operator new supplies the per-thread count on which the allocation test
 * depends.
 */
#include "util/notification_center.h"

#include "app/sync_app_notification.h"
#include "desktop_utils/errors.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn::allocation_count {
// Allocations made by the calling thread (counted by this test program's operator new).
thread_local std::size_t tl_allocations = 0;
}  // namespace quarn::allocation_count

// The replacements pair malloc with free. Where g++ inlines them it sees a pointer from operator new
// reach free, and warns of a mismatch that is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Counted before malloc runs, so a failed request counts too. The counter is thread-local and
  // needs no atomic operation.
  ++quarn::allocation_count::tl_allocations;
  // malloc(0) may return null, which would look like exhaustion here; asking for one byte gives a
  // zero-sized new a real pointer.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once, there.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace quarn {
namespace {

using ::testing::ElementsAre;

// A subclass: its own topic, apart from its base's.
class AutoUpdateShutdownNotification
    : public NotificationType<AutoUpdateShutdownNotification, RequestSyncShutdownNotification> {
 public:
  static constexpr std::string_view class_name = "AutoUpdateShutdownNotification";
  // The base receives true, so due_to_auto_update() holds for this class, while a default
  // RequestSyncShutdownNotification reports false. Tests use the difference to tell the two posts
  // apart.
  AutoUpdateShutdownNotification() : NotificationType(true) {}
};

// A report whose subscribers guard their own state: delivered without the center's lock.
class ConcurrentReportNotification : public NotificationType<ConcurrentReportNotification> {
 public:
  static constexpr std::string_view class_name = "ConcurrentReportNotification";
  // Without this flag the rendezvous test below could not have two threads inside one callback.
  static constexpr bool delivered_concurrently = true;
};

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the lookup, so center_ refers to the renewed instance and not to one
    // that already holds subscriptions.
    NotificationCenter::reset_shared_instance();
    center_ = &NotificationCenter::get_shared_instance();
  }
  // Callbacks capture the test body's locals by reference, and those are gone by now. Dropping the
  // subscriptions here keeps a later post from reaching them.
  void TearDown() override { NotificationCenter::reset_shared_instance(); }

  NotificationCenter& center() { return *center_; }

 private:
  // Set once in SetUp. A test that resets the shared instance itself must fetch the new one and
  // stop using center().
  NotificationCenter* center_ = nullptr;
};

TEST_F(NotificationCenterTest, DeliversToSubscribersOfTheExactClassOnly) {
  std::vector<std::string> received;
  // Stays silent throughout the test: a subscription to the base class does not hear posts of
  // derived classes.
  center().subscribe<Notification>("base", [&](const Notification&) { received.push_back("base"); });
  center().subscribe<RequestSyncShutdownNotification>("shutdown", [&](const RequestSyncShutdownNotification& n) {
    received.push_back(fmt::format("shutdown {}", n.due_to_auto_update()));
  });
  center().subscribe<AutoUpdateShutdownNotification>("sub", [&](const AutoUpdateShutdownNotification&) {
    received.push_back("sub");
  });

  center().notify(RequestSyncShutdownNotification(true));
  EXPECT_THAT(received, ElementsAre("shutdown true"));
  received.clear();
  center().notify(AutoUpdateShutdownNotification());
  EXPECT_THAT(received, ElementsAre("sub"));
  received.clear();
  // A class without subscribers may be posted; nothing is delivered and nothing is thrown.
  center().notify(ProblemFilesRetryAllNotification());
  EXPECT_TRUE(received.empty());

  // A post through a base reference still goes by the object's own class.
  const Notification& as_base = AutoUpdateShutdownNotification();
  // The list is still empty from the clear above, so the single "sub" comes from this post alone.
  center().notify(as_base);
  EXPECT_THAT(received, ElementsAre("sub"));
}

TEST_F(NotificationCenterTest, SubscribingWithAnInstanceUsesItsClass) {
  int calls = 0;
  // The static type is the base and the object is the subclass. Binding to a const reference keeps
  // the temporary alive until the test ends.
  const RequestSyncShutdownNotification& instance = AutoUpdateShutdownNotification();
  auto subscription = center().subscribe("by instance", instance, [&](const RequestSyncShutdownNotification& n) {
    // The weights show which post arrived: the subclass post adds 1, the plain one would add 100.
    // Delivery of both would give 101, so a total of 1 proves that the object's own class chose
    // the topic.
    calls += n.due_to_auto_update() ? 1 : 100;
  });
  EXPECT_EQ(subscription.topic_name(), "AutoUpdateShutdownNotification");
  center().notify(RequestSyncShutdownNotification());
  center().notify(AutoUpdateShutdownNotification());
  EXPECT_EQ(calls, 1);
}

TEST_F(NotificationCenterTest, ANestedPostIsDeliveredBeforeTheOuterPostReturns) {
  std::vector<std::string> order;
  center().subscribe<RequestSyncShutdownNotification>("outer", [&](const RequestSyncShutdownNotification&) {
    order.push_back("outer begins");
    // Posts while this thread is still inside a delivery. Serialisation must let the same thread
    // enter again, or this call would block forever.
    center().notify(ProblemFilesRetryAllNotification());
    order.push_back("outer ends");
  });
  center().subscribe<ProblemFilesRetryAllNotification>("inner", [&](const ProblemFilesRetryAllNotification&) {
    order.push_back("inner");
  });
  center().notify(RequestSyncShutdownNotification());
  order.push_back("returned");
  EXPECT_THAT(order, ElementsAre("outer begins", "inner", "outer ends", "returned"));
}

TEST_F(NotificationCenterTest, ACallbacksExceptionStopsLaterCallbacksAndReachesThePoster) {
  std::vector<int> called;
  center().subscribe<ProblemFilesRetryAllNotification>("first", [&](const auto&) { called.push_back(1); });
  center().subscribe<ProblemFilesRetryAllNotification>("failing", [&](const auto&) -> void {
    called.push_back(2);
    throw std::out_of_range("queue gone");
  });
  center().subscribe<ProblemFilesRetryAllNotification>("third", [&](const auto&) { called.push_back(3); });
  EXPECT_THROW(center().notify(ProblemFilesRetryAllNotification()), std::out_of_range);
  // Checked before the second post, because that one runs the same callbacks and appends 1 and 2
  // again.
  EXPECT_THAT(called, ElementsAre(1, 2));

  // The delivery lock was released: another thread can post at once.
  std::thread other([&] { EXPECT_THROW(center().notify(ProblemFilesRetryAllNotification()), std::out_of_range); });
  // If the lock were still held, the other thread would never finish and the test would hang here
  // instead of failing. The join also keeps the captured locals alive long enough.
  other.join();
}

TEST_F(NotificationCenterTest, CreatingTheCenterAgainDropsEverySubscription) {
  int calls = 0;
  auto by_class = center().subscribe<ProblemFilesRetryAllNotification>("c", [&](const auto&) { ++calls; });
  auto by_text = center().subscribe("t", "SyncFramework.sync", [&](const NamedValues&) { ++calls; });
  EXPECT_TRUE(center().is_subscribed(by_class));
  EXPECT_TRUE(center().is_subscribed(by_text));

  NotificationCenter::reset_shared_instance();
  auto& fresh = NotificationCenter::get_shared_instance();
  EXPECT_FALSE(fresh.is_subscribed(by_class));
  EXPECT_FALSE(fresh.is_subscribed(by_text));
  // Posts go to the new instance, under the same class and text as the old subscriptions, so a
  // surviving callback would raise calls.
  fresh.notify(ProblemFilesRetryAllNotification());
  fresh.notify("SyncFramework.sync");
  EXPECT_EQ(calls, 0);
  // The topics are still known: removing the stale subscriptions is harmless.
  EXPECT_NO_THROW(fresh.unsubscribe("c", by_class));
  EXPECT_NO_THROW(fresh.unsubscribe("t", by_text));
}

TEST_F(NotificationCenterTest, UnsubscribingInsideACallbackIsSafe) {
  std::vector<std::string> called;
  // Declared ahead of its subscription so that the first callback can capture it by reference; it
  // is filled in before the post.
  Subscription second;
  // The callback refers to the variable this statement is still initialising. That works because
  // it is captured by reference and runs no earlier than the post below.
  Subscription first = center().subscribe<ProblemFilesRetryAllNotification>("first", [&](const auto&) {
    called.push_back("first");
    center().unsubscribe("first", first);    // itself
    center().unsubscribe("second", second);  // one not yet called in this post
  });
  second = center().subscribe<ProblemFilesRetryAllNotification>("second", [&](const auto&) {
    called.push_back("second");
  });
  center().subscribe<ProblemFilesRetryAllNotification>("third", [&](const auto&) {
    called.push_back("third");
    // Subscribing during a delivery affects later posts only.
    center().subscribe<ProblemFilesRetryAllNotification>("late", [&](const auto&) { called.push_back("late"); });
  });
  center().notify(ProblemFilesRetryAllNotification());
  EXPECT_THAT(called, ElementsAre("first", "third"));
  EXPECT_FALSE(center().is_subscribed(first));
  EXPECT_FALSE(center().is_subscribed(second));
  called.clear();
  center().notify(ProblemFilesRetryAllNotification(), /*log_notification=*/false);
  // In this second post "third" runs and then the "late" added during the first post. The further
  // "late" that "third" adds now is again left out, so the list holds one.
  EXPECT_THAT(called, ElementsAre("third", "late"));
}

TEST_F(NotificationCenterTest, TextTopicsPassExactlyTheNamedValues) {
  std::vector<NamedValues> received;
  center().subscribe("listener", "SyncFramework.sync.max_readers", [&](const NamedValues& v) { received.push_back(v); });
  std::vector<NamedValues> group;
  // Subscribed before the first post, so it hears that post through the subtopic and group already
  // has one entry.
  center().subscribe("group listener", "SyncFramework.sync", [&](const NamedValues& v) { group.push_back(v); });

  center().notify("SyncFramework.sync.max_readers", {{"value", 8}, {"previous", 7}});
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (NamedValues{{"value", 8}, {"previous", 7}}));
  // A parent topic hears its subtopics; a subtopic does not hear its parent.
  ASSERT_EQ(group.size(), 1u);
  center().notify("SyncFramework.sync", {{"value", 1}});
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(group.size(), 2u);
  // A post without values still hands the callback an empty object, not a null value.
  center().notify("SyncFramework.sync.max_readers");
  EXPECT_EQ(received.back(), NamedValues::object());

  // Named values must form an object; an array is refused even though the topic is valid.
  EXPECT_THROW(center().notify("SyncFramework.sync", NamedValues::array({1, 2})), ValueError);
  // The two dots enclose an empty name part, which is refused when subscribing.
  EXPECT_THROW(center().subscribe("bad", "a..b", [](const NamedValues&) {}), TopicNameError);
}

TEST_F(NotificationCenterTest, NamedValuesWithAnObjectAreRefusedAndDeliverNothing) {
  int calls = 0;
  center().subscribe<RequestSyncShutdownNotification>("s", [&](const auto&) { ++calls; });
  // A try block is used because the exact message matters as well as the type. The text describes
  // the notification and leaves out the values passed with it.
  try {
    center().notify(RequestSyncShutdownNotification(), true, {{"token", "secret"}});
    ADD_FAILURE() << "named values accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Cannot use kwargs for RequestSyncShutdownNotification(due_to_auto_update: false)");
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(NotificationCenterTest, PostsAreLoggedWithSanitisedValuesUnlessAskedNotTo) {
  // Capturing starts before the subscription, so the subscribe message is the first one recorded.
  test_support::LogCapture capture;
  auto subscription = center().subscribe("SessionRenewer", "Session.renewed", [](const NamedValues&) {});
  center().notify("Session.renewed", {{"access_token", "abcdefghijklmnop1234"}, {"user", "ann"}});
  center().notify(RequestSyncShutdownNotification(true));
  center().unsubscribe("SessionRenewer", subscription);
  auto messages = capture.messages();
  // One message for subscribing, two for each of the two posts and one for unsubscribing make six.
  // The assertion is fatal because the lines below index into the list.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "SessionRenewer subscribe to Session.renewed notification.");
  // The token is cut to a mark and its last four characters, so "abcdefghijklmnop1234" is logged
  // as "---1234"; the user value is logged unchanged.
  EXPECT_EQ(messages[1], R"(Dispatching Session.renewed kwargs={"access_token":"---1234","user":"ann"}.)");
  EXPECT_EQ(messages[2], "Processed Session.renewed notification.");
  // Nobody subscribes to this class here, yet the post is logged like one that has subscribers.
  EXPECT_EQ(messages[3], "Dispatching RequestSyncShutdownNotification(due_to_auto_update: true) kwargs={}.");
  EXPECT_EQ(messages[4], "Processed RequestSyncShutdownNotification notification.");
  EXPECT_EQ(messages[5], "SessionRenewer unsubscribe to Session.renewed notification.");
  for (const auto& record : capture.records()) EXPECT_EQ(record.level, log::Level::DEBUG);

  capture.clear();
  center().notify("Session.renewed", {{"user", "ann"}}, /*log_notification=*/false);
  center().notify(ProblemFilesRetryAllNotification(), /*log_notification=*/false);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(NotificationCenterTest, UnsubscribingFromATopicNeverSeenIsATopicNameError) {
  // A default Subscription belongs to no topic the center has met. The case below differs: the
  // topic stays known after its last subscriber leaves.
  EXPECT_THROW(center().unsubscribe("nobody", Subscription()), TopicNameError);
  auto subscription = center().subscribe("s", "Known.topic", [](const NamedValues&) {});
  center().unsubscribe("s", subscription);
  EXPECT_NO_THROW(center().unsubscribe("s", subscription));  // a second time: nothing to remove
}

TEST_F(NotificationCenterTest, PostsFromManyThreadsAreDeliveredOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kPosts = 300;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int delivered = 0;  // written only inside deliveries, which the center serialises
  auto count = [&] {
    // fetch_add returns the earlier value, so anything but zero means another callback is running
    // at this moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    ++delivered;
    inside.fetch_sub(1);
  };
  center().subscribe<ProblemFilesRetryAllNotification>("counter", [&](const auto&) { count(); });
  center().subscribe("text counter", "Counter", [&](const NamedValues&) { count(); });
  center().subscribe<RequestSyncShutdownNotification>("nesting", [&](const auto&) {
    // count() has already brought inside back to 0 when the nested post starts, so nesting is not
    // mistaken for an overlap.
    count();
    center().notify(ProblemFilesRetryAllNotification(), false);  // nested, on the same thread
  });

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        // Neighbouring threads start one kind apart: thread 0 posts kinds 0, 1, 2 and thread 1
        // posts 1, 2, 0. Class posts, text posts and nesting posts therefore compete with each
        // other.
        switch ((t + i) % 3) {
          case 0: center().notify(ProblemFilesRetryAllNotification(), false); break;
          case 1: center().notify("Counter", {{"i", i}}, false); break;
          default: center().notify(RequestSyncShutdownNotification(), false); break;
        }
        // Six times per thread (i = 0, 50, up to 250) the subscriptions change while other threads
        // post. Nobody posts this class, so the expected count is unaffected.
        if (i % 50 == 0) {
          auto extra = center().subscribe<OSEndOfLifeNotification>("churn", [](const auto&) {});
          center().unsubscribe("churn", extra);
        }
      }
    });
  }
  // Joining makes the plain int delivered visible to this thread before it is read.
  for (auto& poster : posters) poster.join();
  EXPECT_FALSE(overlapped);
  int nesting_posts = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPosts; ++i) nesting_posts += (t + i) % 3 == 2 ? 1 : 0;
  // Each post counts once and each nesting post once more: 8 * 300 = 2400, plus 100 per thread or
  // 800, gives 3200.
  EXPECT_EQ(delivered, kThreads * kPosts + nesting_posts);
}

TEST_F(NotificationCenterTest, APostWithoutNamedValuesAllocatesNothing) {
  int calls = 0;
  for (int i = 0; i < 4; ++i) {
    center().subscribe<ProblemFilesRetryAllNotification>("serialised", [&](const auto&) { ++calls; });
    center().subscribe<ConcurrentReportNotification>("concurrent", [&](const auto&) { ++calls; });
    center().subscribe("text", "Report.progress", [&](const NamedValues&) { ++calls; });
  }
  // Built outside the measured loop, so that constructing the notifications cannot add to the
  // count.
  const ProblemFilesRetryAllNotification serialised;
  const ConcurrentReportNotification concurrent;
  auto post_each = [&] {
    center().notify(serialised, /*log_notification=*/false);
    center().notify(concurrent, /*log_notification=*/false);
    center().notify("Report.progress", /*log_notification=*/false);
    center().notify("Report.progress.chunk", /*log_notification=*/false);  // heard by its parent
  };
  post_each();  // the thread's first post takes what later posts reuse
  const std::size_t before = allocation_count::tl_allocations;
  for (int i = 0; i < 100; ++i) post_each();
  EXPECT_EQ(allocation_count::tl_allocations - before, 0u);
  // One warm-up round and 100 measured ones make 101, each with 4 posts heard by 4 callbacks: 1616
  // calls. This shows that the posts really were delivered while nothing was allocated.
  EXPECT_EQ(calls, 101 * 4 * 4);
}

TEST_F(NotificationCenterTest, AKindThatNeedsNoSerialisingIsDeliveredOnSeveralThreadsAtOnce) {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  bool met = false;
  center().subscribe<ConcurrentReportNotification>("rendezvous", [&](const auto&) {
    std::unique_lock lock(mutex);
    // Never lowered again, so the condition stays true for whichever thread wakes last. The wait
    // releases the mutex, which lets the second thread get here.
    ++inside;
    cv.notify_all();
    // Both posts are inside the callback together, or this waits in vain.
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside == 2; })) met = true;
  });
  std::thread other([&] { center().notify(ConcurrentReportNotification(), false); });
  center().notify(ConcurrentReportNotification(), false);
  other.join();
  EXPECT_TRUE(met);
}

// Posts of N from several threads while the main thread unsubscribes: no post that began after
// unsubscribe returned calls the callback, and a call under way keeps what the callback uses alive.
template <typename N>
void expect_no_call_after_unsubscribe(NotificationCenter& center) {
  struct State {
    std::atomic<int> calls{0};
  };
  // Tells the callback, on the posting thread, whether the current post began after the
  // unsubscribe. Reading the shared flag inside the callback would wrongly blame a post that began
  // earlier and is still running.
  static thread_local bool tl_post_began_after_unsubscribe = false;
  auto state = std::make_shared<State>();
  std::atomic<bool> unsubscribed{false};
  std::atomic<bool> violated{false};
  std::atomic<bool> stop{false};
  std::atomic<int> posts_after{0};
  // The state is captured by value, which gives the callback its own share of ownership; violated
  // is a reference and stays valid because the posters are joined before the function returns.
  auto subscription = center.subscribe<N>("watched", [state, &violated](const N&) {
    state->calls.fetch_add(1);
    if (tl_post_began_after_unsubscribe) violated = true;
  });
  constexpr int kPosters = 4;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      while (!stop.load()) {
        // The flag is read before the post starts. As it is set after unsubscribe has returned,
        // true proves the post began later. A post that slips in between counts as earlier, which
        // can miss a violation but never invent one.
        tl_post_began_after_unsubscribe = unsubscribed.load();
        center.notify(N(), false);
        if (tl_post_began_after_unsubscribe) posts_after.fetch_add(1);
      }
    });
  }
  while (state->calls.load() < 2000) std::this_thread::yield();
  center.unsubscribe("watched", subscription);
  unsubscribed = true;
  // From here this function must not touch state; the loop that reads its call count has to come
  // before.
  state.reset();  // the callback's own reference keeps the state while a call may still run
  while (posts_after.load() < 2000) std::this_thread::yield();
  stop = true;
  for (auto& poster : posters) poster.join();
  EXPECT_FALSE(violated) << N::class_name;
  EXPECT_FALSE(center.is_subscribed(subscription));
}

TEST_F(NotificationCenterTest, NoPostThatBeginsAfterUnsubscribeReturnsCallsTheCallback) {
  // Run once for a serialised class and once for one delivered concurrently, since the guarantee
  // must hold in both ways of delivery.
  expect_no_call_after_unsubscribe<ProblemFilesRetryAllNotification>(center());
  expect_no_call_after_unsubscribe<ConcurrentReportNotification>(center());
}

}  // namespace
}  // namespace quarn
