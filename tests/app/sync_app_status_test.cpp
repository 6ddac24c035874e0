// The status the user sees: which notifications move it where, what is posted, and the order of
// the flags.
#include "app/sync_app_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/authentication_notifications.h"
#include "app/sync_framework_status_notification.h"
#include "desktop_utils/quarn_assert.h"
#include "support/notification_recorder.h"
#include "sync/core/sync_event_queue.h"
#include "sync/monitor/monitor_status.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

using test_support::NotificationRecorder;
using S = SyncAppStatusValue;

// Two distinct ids let a case show that state is kept per id: one queue can drain while the other
// is still busy.
const std::string kLocal = "local_2";
const std::string kQuarn = "quarn_3";

// Callers read the status right after this returns, so they rely on the observers having run
// within notify.
void post(const Notification& notification) { NotificationCenter::get_shared_instance().notify(notification); }

// One notification of each kind the status listens to.
void logged_in() { post(UserLoggedInNotification("7", "FakeEnterpriseID")); }
void renewal_failed() { post(SessionRenewalFailureNotification()); }
void framework(std::string_view status) { post(SyncFrameworkStatusNotification(status)); }
// An `empty` of false means work is waiting, which is what raises IN_PROGRESS.
void queue(const std::string& id, bool empty) { post(SyncEventQueueStateChangedNotification(id, empty)); }
void monitor(const std::string& id, std::string_view status) { post(MonitorStatusChangedNotification(id, status)); }
// An empty id stands for the whole client instead of one side, as the case with that name uses it.
void communication(const std::string& id, std::string_view status) {
  post(CommunicationStatusChangedNotification(id, status));
}

// Pairs an action with the status that must be readable as soon as it has run.
struct Step {
  std::function<void()> post;
  std::string_view status_after;
};

// `posted` can be shorter than `steps`, because a step that leaves the current status alone posts
// nothing.
struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string_view> posted;  // every SyncAppStatusNotification, in order
};

// Keeps only the current status of each notification; the flag tables have a test of their own
// below.
std::vector<std::string_view> statuses(const std::vector<SyncAppStatusNotification>& received) {
  std::vector<std::string_view> posted;
  for (const auto& n : received) posted.push_back(n.current_status());
  return posted;
}

// Flags persist beneath the one shown. In the offline case, a busy local queue gives IN_PROGRESS,
// then OFFLINE and PAUSED each cover it. RUNNING uncovers OFFLINE, ONLINE uncovers IN_PROGRESS,
// and only the drained queue gives COMPLETE. The last case applies the same rule to LOGGED_OUT:
// the framework's start and the busy queue are remembered silently, so the sign-in goes straight
// to IN_PROGRESS with a single post.
TEST(SyncAppStatusTest, NotificationSequencesGiveTheDocumentedStatuses) {
  const auto running = [] { framework(SyncFrameworkStatusValue::RUNNING); };
  const auto paused = [] { framework(SyncFrameworkStatusValue::PAUSED); };
  const std::vector<Case> cases = {
      {"sign-in, then the framework's start",
       {{logged_in, S::SETUP},
        {[] { framework(SyncFrameworkStatusValue::NOT_STARTED); }, S::SETUP},
        {running, S::COMPLETE}},
       {S::SETUP, S::COMPLETE}},
      {"both queues busy in turn",
       {{logged_in, S::SETUP},
        {running, S::COMPLETE},
        {[] { queue(kLocal, false); }, S::IN_PROGRESS},
        {[] { queue(kQuarn, false); }, S::IN_PROGRESS},
        {[] { queue(kLocal, true); }, S::IN_PROGRESS},
        {[] { queue(kQuarn, true); }, S::COMPLETE}},
       {S::SETUP, S::COMPLETE, S::IN_PROGRESS, S::COMPLETE}},
      {"pause and resume",
       {{logged_in, S::SETUP}, {running, S::COMPLETE}, {paused, S::PAUSED}, {running, S::COMPLETE}},
       {S::SETUP, S::COMPLETE, S::PAUSED, S::COMPLETE}},
      {"offline while in progress, paused while offline, then back",
       {{logged_in, S::SETUP},
        {running, S::COMPLETE},
        {[] { queue(kLocal, false); }, S::IN_PROGRESS},
        {[] { communication(kQuarn, CommunicationStatus::OFFLINE); }, S::OFFLINE},
        {paused, S::PAUSED},
        {running, S::OFFLINE},
        {[] { communication(kQuarn, CommunicationStatus::ONLINE); }, S::IN_PROGRESS},
        {[] { queue(kLocal, true); }, S::COMPLETE}},
       {S::SETUP, S::COMPLETE, S::IN_PROGRESS, S::OFFLINE, S::PAUSED, S::OFFLINE, S::IN_PROGRESS, S::COMPLETE}},
      {"offline before the framework runs, for the whole client",
       {{logged_in, S::SETUP},
        {[] { communication("", CommunicationStatus::OFFLINE); }, S::OFFLINE},
        {running, S::OFFLINE},
        {[] { communication("", CommunicationStatus::ONLINE); }, S::COMPLETE}},
       {S::SETUP, S::OFFLINE, S::COMPLETE}},
      {"in progress outranks scanning",
       {{logged_in, S::SETUP},
        {running, S::COMPLETE},
        {[] { monitor(kLocal, MonitorStatus::BUSY); }, S::SCANNING},
        {[] { queue(kQuarn, false); }, S::IN_PROGRESS},
        {[] { queue(kQuarn, true); }, S::SCANNING},
        {[] { monitor(kLocal, MonitorStatus::IDLE); }, S::COMPLETE}},
       {S::SETUP, S::COMPLETE, S::SCANNING, S::IN_PROGRESS, S::SCANNING, S::COMPLETE}},
      {"the same notification twice posts once",
       {{logged_in, S::SETUP},
        {logged_in, S::SETUP},
        {running, S::COMPLETE},
        {running, S::COMPLETE},
        {[] { queue(kLocal, false); }, S::IN_PROGRESS},
        {[] { queue(kLocal, false); }, S::IN_PROGRESS},
        {[] { queue(kLocal, true); }, S::COMPLETE},
        {[] { queue(kLocal, true); }, S::COMPLETE},
        {[] { monitor(kQuarn, MonitorStatus::NOT_STARTED); }, S::COMPLETE}},
       {S::SETUP, S::COMPLETE, S::IN_PROGRESS, S::COMPLETE}},
      {"a failed renewal logs out whatever else is flagged",
       {{logged_in, S::SETUP},
        {running, S::COMPLETE},
        {[] { queue(kLocal, false); }, S::IN_PROGRESS},
        {renewal_failed, S::LOGGED_OUT},
        {paused, S::LOGGED_OUT},
        {logged_in, S::PAUSED}},
       {S::SETUP, S::COMPLETE, S::IN_PROGRESS, S::LOGGED_OUT, S::PAUSED}},
      {"nothing before the sign-in shows but LOGGED_OUT",
       {{running, S::LOGGED_OUT}, {[] { queue(kLocal, false); }, S::LOGGED_OUT}, {logged_in, S::IN_PROGRESS}},
       {S::IN_PROGRESS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder comes first so that it would also catch a post made while the status is
    // constructed. No `posted` list begins with LOGGED_OUT, so the initial status must not be
    // announced. Both objects are new for each case, which keeps flags and records from leaking
    // into the next one.
    NotificationRecorder<SyncAppStatusNotification> recorder;
    SyncAppStatus status;
    EXPECT_EQ(status.current_status(), S::LOGGED_OUT);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i].post();
      // A mismatch doesn't stop the loop, so the later steps still run and report under their own
      // index.
      EXPECT_EQ(status.current_status(), c.steps[i].status_after) << "after step " << i;
    }
    EXPECT_EQ(statuses(recorder.received()), c.posted);
  }
}

// PAUSED wins as the current status, yet the table must still carry OFFLINE beneath it. COMPLETE,
// which the running framework had raised, must be gone by then.
TEST(SyncAppStatusTest, ThePostedTableShowsEveryFlagThatIsSet) {
  NotificationRecorder<SyncAppStatusNotification> recorder;
  SyncAppStatus status;
  logged_in();
  framework(SyncFrameworkStatusValue::RUNNING);
  communication(kLocal, CommunicationStatus::OFFLINE);
  framework(SyncFrameworkStatusValue::PAUSED);
  const auto received = recorder.received();
  // Has to be an ASSERT, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(received.empty());
  const SyncAppStatusNotification& last = received.back();
  EXPECT_EQ(last.current_status(), S::PAUSED);
  EXPECT_EQ(last.status_detail().flag_values(), (std::vector<bool>{false, false, true, true, false, false, false}));
  EXPECT_TRUE(last.status_has(S::OFFLINE));
  EXPECT_FALSE(last.status_has(S::COMPLETE));
}

// With a living status, this sign-in and start would post SETUP and COMPLETE. A count of zero
// shows that the destroyed one no longer reacts, and that creating and destroying it posted
// nothing either.
TEST(SyncAppStatusTest, TheStatusEndsItsSubscriptionsWithIt) {
  NotificationRecorder<SyncAppStatusNotification> recorder;
  { SyncAppStatus status; }
  logged_in();
  framework(SyncFrameworkStatusValue::RUNNING);
  EXPECT_EQ(recorder.count(), 0u);
}

TEST(SyncAppStatusTest, OtherThreadsReadTheStatusWhileItChanges) {
  SyncAppStatus status;
  // Signing in before the reader starts keeps LOGGED_OUT out of the values it may legitimately
  // see.
  logged_in();
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string_view s = status.current_status();
      // The reader only counts surprises; the main thread checks the total once the join has made
      // it final.
      if (s != S::SETUP && s != S::COMPLETE && s != S::PAUSED) ++unexpected;
    }
  });
  // Even rounds run and odd rounds pause, so the last one, 199, leaves the status at PAUSED for
  // the final check.
  for (int i = 0; i < 200; ++i) {
    framework(i % 2 == 0 ? SyncFrameworkStatusValue::RUNNING : SyncFrameworkStatusValue::PAUSED);
  }
  // Must come before the join, or the reader would loop forever and the join would never return.
  done.store(true);
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(status.current_status(), S::PAUSED);
}

// The constant and a separately built string holding "RUNNING" must compare equal, so equality
// goes by the text and not by its address. A name outside the known statuses already fails in the
// constructor, before anything could be posted.
TEST(SyncFrameworkStatusNotificationTest, EqualityTextAndCheckedStatus) {
  EXPECT_EQ(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING),
            SyncFrameworkStatusNotification(std::string("RUNNING")));
  EXPECT_NE(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING),
            SyncFrameworkStatusNotification(SyncFrameworkStatusValue::PAUSED));
  EXPECT_EQ(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING).hash(),
            SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING).hash());
  EXPECT_EQ(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::NOT_STARTED).to_string(),
            "SyncFrameworkStatusNotification(framework status NOT_STARTED)");
  EXPECT_THROW(SyncFrameworkStatusNotification("STOPPED"), AssertionError);
}

}  // namespace
}  // namespace quarn
