/*
 * Checks how a ControlStatusChangeHandler turns pause reasons into soft pause and resume calls.
 * Reasons arrive as communication and authentication notifications posted through the shared
 * NotificationCenter, or directly through register_pause and register_resume, and are kept as
 * pairs of adapter and reason. The first pair causes one pause and the withdrawal of the last one
 * causes one resume; reports in between change only the list. SoftPausedComponent records the
 * calls it gets, so the tests compare three views: the recorded pairs, the handler's own paused
 * state and the acts carried out.
 */
#include "sync/core/control_status_change_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "sync/core/adapter_id.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

constexpr const char* kLocal = "local_2";
constexpr const char* kQuarn = "quarn_3";
constexpr std::string_view kControllerPause = "CONTROLLER_PAUSE";

// Records its acts; counts an act that does not alternate with the one before.
class SoftPausedComponent final : public ControlStatusChangeHandler {
 public:
  SoftPausedComponent() : ControlStatusChangeHandler("SoftPausedComponent") {}
  // Unsubscribes here because a notification may arrive on another thread: once this destructor is
  // done, the mutex and the list that the two overrides use are destroyed, before the base class
  // is.
  ~SoftPausedComponent() override { unsubscribe_from_status_changes(); }

  std::vector<std::string> acts() const {
    std::lock_guard guard(mutex_);
    return acts_;
  }
  int out_of_turn() const { return out_of_turn_.load(); }
  bool paused() const { return paused_.load(); }

 protected:
  void on_soft_pause() override { act("pause", true); }
  void on_soft_resume() override { act("resume", false); }

 private:
  void act(const std::string& name, bool paused) {
    // exchange gives the previous state, so two pauses in a row count as out of turn. The state
    // starts as false, so a resume that comes before any pause counts too.
    if (paused_.exchange(paused) == paused) ++out_of_turn_;
    std::lock_guard guard(mutex_);
    acts_.push_back(name);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> acts_;
  std::atomic<bool> paused_{false};
  std::atomic<int> out_of_turn_{0};
};

void post_communication(const std::string& adapter_id, std::string_view status) {
  NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification(adapter_id, status));
}

void post_authentication(const std::string& adapter_id, std::string_view status) {
  NotificationCenter::get_shared_instance().notify(AuthenticationStatusChangedNotification(adapter_id, status));
}

using Pairs = std::vector<ControlStatusChangeHandler::PauseReason>;

// Subscribes the component with kQuarn as its default side, which is where a report with an empty
// adapter id is recorded. Reports that name kLocal still reach it.
class ControlStatusChangeHandlerTest : public ::testing::Test {
 protected:
  ControlStatusChangeHandlerTest() {
    // The display names appear in the log texts, while the recorded pairs keep the ids: "Local"
    // beside 'local_2'.
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    component_.subscribe_for_status_changes(kQuarn);
  }
  SoftPausedComponent component_;
};

TEST_F(ControlStatusChangeHandlerTest, TwoSidesOfflineKeepThePauseUntilBothAreBack) {
  test_support::LogCapture log;
  post_communication(kLocal, CommunicationStatus::OFFLINE);
  post_communication(kQuarn, CommunicationStatus::OFFLINE);
  EXPECT_EQ(component_.paused_adapters(), (Pairs{{kLocal, "OFFLINE"}, {kQuarn, "OFFLINE"}}));
  post_communication(kQuarn, CommunicationStatus::ONLINE);
  // One side is back but the pair of the local side is still recorded, so no resume may happen
  // yet.
  EXPECT_TRUE(component_.is_soft_paused());
  post_communication(kLocal, CommunicationStatus::ONLINE);
  EXPECT_FALSE(component_.is_soft_paused());
  EXPECT_EQ(component_.acts(), (std::vector<std::string>{"pause", "resume"}));
  // The list in this line holds only the local pair, because the pause is logged at the first
  // report, before the cloud side went offline.
  EXPECT_TRUE(log.contains("Soft pause of SoftPausedComponent due to Local OFFLINE.  (paused adapters: "
                           "[('local_2', 'OFFLINE')])"));
  EXPECT_TRUE(log.contains("Soft resume of SoftPausedComponent due to Local ONLINE.  (paused adapters: [])"));
}

TEST_F(ControlStatusChangeHandlerTest, AClientWideReportCountsAsTheDefaultSides) {
  post_communication("", CommunicationStatus::OFFLINE);
  EXPECT_EQ(component_.paused_adapters(), (Pairs{{kQuarn, "OFFLINE"}}));
  post_communication(kQuarn, CommunicationStatus::ONLINE);
  EXPECT_FALSE(component_.is_soft_paused());

  post_authentication("", AuthenticationStatus::AUTH_FAILED);
  post_authentication(kQuarn, AuthenticationStatus::AUTH_FAILED);  // the same pair: only logged
  EXPECT_EQ(component_.paused_adapters(), (Pairs{{kQuarn, "AUTH_FAILED"}}));
  post_communication(kQuarn, CommunicationStatus::ONLINE);  // withdraws OFFLINE, not AUTH_FAILED
  EXPECT_TRUE(component_.is_soft_paused());
  post_authentication(kQuarn, AuthenticationStatus::AUTH_READY);
  EXPECT_FALSE(component_.is_soft_paused());
  EXPECT_EQ(component_.acts(), (std::vector<std::string>{"pause", "resume", "pause", "resume"}));
}

TEST_F(ControlStatusChangeHandlerTest, AResumeOfTheComponentsOwnWithdrawsOnlyItsOwnReason) {
  component_.register_pause(kQuarn, kControllerPause);
  // A second reason for an adapter that is already paused: two pairs are recorded, but there is no
  // second pause act.
  post_communication(kQuarn, CommunicationStatus::OFFLINE);
  component_.register_resume(kQuarn, kControllerPause);
  EXPECT_EQ(component_.paused_adapters(), (Pairs{{kQuarn, "OFFLINE"}}));
  EXPECT_TRUE(component_.is_soft_paused());
  component_.register_resume(kQuarn, kControllerPause);  // not there any more: only logged
  post_communication(kQuarn, CommunicationStatus::ONLINE);
  EXPECT_EQ(component_.acts(), (std::vector<std::string>{"pause", "resume"}));
}

TEST_F(ControlStatusChangeHandlerTest, InterleavedPausesAndResumesLeaveThePauseExactlyWhileAReasonIsRecorded) {
  // Threads pause and resume with their own reasons while others post offline and online; every
  // edge is acted on once, in turn, and at the end the component is paused only if a reason is left.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs. The
      // rest may be captured by reference, as the threads are joined within the round.
      threads.emplace_back([&, t] {
        const std::string reason = "REASON_" + std::to_string(t);
        for (int i = 0; i < 50; ++i) {
          // Threads 0 and 2 use REASON_0 and REASON_2 on the local side, thread 1 posts for the
          // local side and thread 3 for the cloud side. No two threads share a pair, so each one
          // withdraws only what it recorded and the list must be empty after the join.
          if (t % 2 == 0) {
            component_.register_pause(kLocal, reason);
            component_.register_resume(kLocal, reason);
          } else {
            post_communication(t == 1 ? kLocal : kQuarn, CommunicationStatus::OFFLINE);
            post_communication(t == 1 ? kLocal : kQuarn, CommunicationStatus::ONLINE);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(component_.paused_adapters().empty());
    EXPECT_FALSE(component_.is_soft_paused());
    // paused() is the state left by the last act, is_soft_paused() the handler's own view. A
    // resume that overtook a pause would make the two differ.
    EXPECT_FALSE(component_.paused());
  }
  component_.register_pause(kLocal, kControllerPause);
  EXPECT_TRUE(component_.paused());
  EXPECT_EQ(component_.out_of_turn(), 0);
}

TEST_F(ControlStatusChangeHandlerTest, AComponentHearsOnlyTheClassesItSubscribedTo) {
  // Drops the fixture's subscription first, as that one also hears authentication changes.
  component_.unsubscribe_from_status_changes();
  component_.subscribe_for_status_changes(kLocal, {StatusNotificationType::COMMUNICATION});
  post_authentication(kLocal, AuthenticationStatus::AUTH_FAILED);
  EXPECT_FALSE(component_.is_soft_paused());
  post_communication("", CommunicationStatus::OFFLINE);
  // The default side is now kLocal, so the report without an adapter id is recorded there.
  EXPECT_EQ(component_.paused_adapters(), (Pairs{{kLocal, "OFFLINE"}}));
}

TEST_F(ControlStatusChangeHandlerTest, NothingReachesTheComponentOnceItUnsubscribed) {
  component_.unsubscribe_from_status_changes();
  post_communication(kQuarn, CommunicationStatus::OFFLINE);
  EXPECT_TRUE(component_.paused_adapters().empty());
  EXPECT_TRUE(component_.acts().empty());
}

}  // namespace
}  // namespace quarn
