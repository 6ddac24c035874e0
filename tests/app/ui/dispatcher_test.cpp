#include "app/ui/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "sync/core/sync_thread.h"
#include "ui_test_support.h"

namespace quarn::ui {
namespace {

using testing::process_events_until;

// Each case runs on the Qt toolkit (QMetaObject::invokeMethod) and on the recording fake's queue.
// The dispatcher's scheduler is the toolkit's, counting the calls it has queued.
class DispatcherTest : public ::testing::TestWithParam<std::string> {
 protected:
  DispatcherTest()
      : under_test_(testing::make_toolkit_under_test(GetParam())),
        toolkit_(*under_test_.toolkit),
        dispatcher_(std::make_unique<Dispatcher>(
            std::this_thread::get_id(), [this, schedule = toolkit_.ui_thread_scheduler()](Dispatcher::Call call) {
              schedule(std::move(call));
              ++scheduled_;
            })) {}
  ~DispatcherTest() override {
    dispatcher_->close();
    toolkit_.process_events();  // nothing queued for this dispatcher runs any more
  }

  testing::ToolkitUnderTest under_test_;
  UiToolkit& toolkit_;
  std::atomic<int> scheduled_{0};
  std::unique_ptr<Dispatcher> dispatcher_;
  const std::thread::id ui_thread_ = std::this_thread::get_id();
};

TEST_P(DispatcherTest, AWorkersInvokeRunsOnTheUiThreadAndWaitsForIt) {
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> ran_before_return{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    dispatcher_->invoke([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    ran_before_return = ran.load();
    returned = true;
  });
  // The worker waits until the UI thread runs its call: its call is queued, and it has not returned
  // (nor can it before the call has run: `ran_before_return` below).
  ASSERT_TRUE(quarn::testing::wait_until([&] { return scheduled_.load() == 1; }));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ran_before_return);
  EXPECT_EQ(ran_on, ui_thread_);
}

TEST_P(DispatcherTest, AWorkersPostReturnsAtOnceAndRunsLaterOnTheUiThread) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  std::thread worker([&] {
    dispatcher_->post([&] {
      ran_on = std::this_thread::get_id();
      ++runs;
    });
  });
  worker.join();  // returned without the UI thread running anything
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return runs == 1; }));
  EXPECT_EQ(ran_on, ui_thread_);
}

TEST_P(DispatcherTest, OnTheUiThreadBothFormsRunInline) {
  std::vector<std::string> order;
  dispatcher_->post([&] { order.push_back("post"); });
  order.push_back("after post");
  dispatcher_->invoke([&] { order.push_back("invoke"); });
  order.push_back("after invoke");
  EXPECT_EQ(order, (std::vector<std::string>{"post", "after post", "invoke", "after invoke"}));
}

TEST_P(DispatcherTest, PostsFromOneWorkerRunInOrder) {
  std::vector<int> order;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) dispatcher_->post([&order, i] { order.push_back(i); });
  });
  worker.join();
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_P(DispatcherTest, CallsAfterCloseAreDroppedAndInvokeDoesNotHang) {
  dispatcher_->close();
  EXPECT_TRUE(dispatcher_->is_closed());
  std::atomic<int> runs{0};
  std::thread worker([&] {
    dispatcher_->post([&] { ++runs; });
    dispatcher_->invoke([&] { ++runs; });  // returns without the UI thread doing anything
  });
  worker.join();
  dispatcher_->invoke([&] { ++runs; });  // on the UI thread too
  dispatcher_->post([&] { ++runs; });
  toolkit_.process_events();
  EXPECT_EQ(runs, 0);
}

TEST_P(DispatcherTest, CloseReleasesAWaitingInvokeAndDropsWhatWasQueued) {
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  std::thread poster([&] { dispatcher_->post([&] { ++runs; }); });
  poster.join();
  std::thread worker([&] {
    dispatcher_->invoke([&] { ++runs; });
    returned = true;
  });
  // The close comes while the invoke waits: its call is queued behind the post's.
  ASSERT_TRUE(quarn::testing::wait_until([&] { return scheduled_.load() == 2; }));
  EXPECT_FALSE(returned);
  std::thread closer([&] { dispatcher_->close(); });  // the UI is going away on another thread
  closer.join();
  worker.join();  // released although the UI thread never ran the call
  EXPECT_TRUE(returned);
  toolkit_.process_events();  // the queued calls are dropped when their turn comes
  EXPECT_EQ(runs, 0);
}

TEST_P(DispatcherTest, AnExceptionInACallGoesToTheUnhandledExceptionPath) {
  test_support::NotificationRecorder<UnhandledExceptionInThreadNotification> reports;
  std::thread worker([&] {
    dispatcher_->invoke([] { throw std::runtime_error("broken click"); }, "StatusTab.on_click");
  });
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return reports.count() == 1; }));
  worker.join();  // the invoke returned: nothing is passed back
  EXPECT_EQ(reports.received()[0].exc_info().message, "broken click");
  bool ran = false;
  dispatcher_->invoke([&] { ran = true; });  // the dispatcher goes on
  EXPECT_TRUE(ran);
}

INSTANTIATE_TEST_SUITE_P(Toolkits, DispatcherTest, ::testing::Values("Qt", "RecordingUi"),
                         [](const auto& info) { return info.param; });

TEST(DispatcherSchedulerTest, AnInvokeWhoseCallTheLoopDiscardsReturns) {
  // An event loop that goes away throws its queued calls away without running them.
  std::mutex mutex;
  std::deque<Dispatcher::Call> queue;
  Dispatcher dispatcher(std::this_thread::get_id(), [&](Dispatcher::Call call) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(call));
  });
  bool ran = false;
  std::thread worker([&] { dispatcher.invoke([&] { ran = true; }); });
  ASSERT_TRUE(quarn::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return !queue.empty();
  }));
  {
    std::lock_guard lock(mutex);
    queue.clear();
  }
  worker.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(dispatcher.is_closed());
}

TEST_P(DispatcherTest, AQueuedCallWaitsForTheLoopAlsoOnTheUiThread) {
  std::vector<int> order;
  dispatcher_->post([&] { order.push_back(1); });  // inline here
  dispatcher_->queue([&] { order.push_back(3); });
  order.push_back(2);
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatcherLivenessTest, TheTestOutlivesTheDispatcher) {
  auto dispatcher = std::make_unique<Dispatcher>(std::this_thread::get_id(), [](Dispatcher::Call) {});
  std::function<bool()> alive = dispatcher->liveness();
  EXPECT_TRUE(alive());
  dispatcher->close();
  EXPECT_FALSE(alive());
  auto second = std::make_unique<Dispatcher>(std::this_thread::get_id(), [](Dispatcher::Call) {});
  std::function<bool()> second_alive = second->liveness();
  second.reset();
  EXPECT_FALSE(second_alive());
}

}  // namespace
}  // namespace quarn::ui
