// The connectivity checker against the loopback service: OFFLINE reports start one pinging thread,
// the service going down and coming back up gives one ONLINE, and any answer to a ping counts.
#include "util/network/network_connectivity_checker.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "support/thread_test_utils.h"
#include "util/network/loopback_fixture.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using test_support::LogCapture;
using test_support::NotificationRecorder;

// In seconds. Short enough for a check to go through several ping rounds within one test; the
// upper bound on the logged waits below is twice this, 0.1 s.
constexpr double kPollTime = 0.05;

// Both configuration overrides are members, so they stay in force until after TearDown has dropped
// the shared checker.
class NetworkConnectivityCheckerTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    // Needs the base SetUp to have run, as the address comes from the started service. The
    // resulting path is /ping, the one that pings() counts.
    ping_ = std::make_unique<ScopedConfigurationOverride>("api.ping_url", ConfigValue(service->base_url() + "ping"));
    poll_ = std::make_unique<ScopedConfigurationOverride>("api.network_retry_poll_time", ConfigValue(kPollTime));
  }
  void TearDown() override {
    // The checker goes first, while the service and both overrides still exist; the next test then
    // sets up its own.
    NetworkConnectivityChecker::reset_shared_instance();
    LoopbackServiceTest::TearDown();
  }

  // Sets up the shared instance, so a test calls this before its first report.
  NetworkConnectivityChecker& checker() {
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    return NetworkConnectivityChecker::init_shared_instance(options);
  }
  // Goes through the notification centre instead of calling the checker. The tests read
  // checks_started() right after this returns, so they depend on the report being handled before
  // notify() comes back.
  static void report(const std::string& adapter_id, std::string_view status) {
    NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification(adapter_id, status));
  }
  std::vector<CommunicationStatusChangedNotification> onlines() const {
    std::vector<CommunicationStatusChangedNotification> found;
    for (const auto& n : statuses.received()) {
      if (n.status() == CommunicationStatus::ONLINE) found.push_back(n);
    }
    return found;
  }
  // Counts by path, whatever the method or the answer, over the requests logged since the last
  // clear_requests().
  std::size_t pings() const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == "/ping" ? 1 : 0;
    return n;
  }

  // The waits between pings, as logged.
  static std::vector<double> waits_logged(const LogCapture& capture) {
    // The number may be in exponent form, such as 5e-02, which std::stod reads too. If the logged
    // wording changes, no line matches and the wait for three entries in the first test runs out.
    static const std::regex wait_line(R"(^NetworkConnectivityChecker is sleeping on event .* for ([0-9.e+-]+) seconds$)");
    std::vector<double> waits;
    for (const auto& message : capture.messages()) {
      std::smatch match;
      if (std::regex_match(message, match, wait_line)) waits.push_back(std::stod(match[1]));
    }
    return waits;
  }

  // Holds the reports a test posts itself as well as the checker's own, since both pass through
  // the same centre; onlines() sorts them by status.
  NotificationRecorder<CommunicationStatusChangedNotification> statuses;

 private:
  std::unique_ptr<ScopedConfigurationOverride> ping_;
  std::unique_ptr<ScopedConfigurationOverride> poll_;
};

TEST_F(NetworkConnectivityCheckerTest, TwoOfflineReportsStartOneCheckAndTheServiceComingBackGivesOneOnline) {
  LogCapture capture;
  NetworkConnectivityChecker& c = checker();
  EXPECT_EQ(c.current_communication_status(), CommunicationStatus::ONLINE);
  // Down before the first report; otherwise a first ping could succeed and end the check before
  // the second report arrives.
  service->go_offline();
  report("local_2", CommunicationStatus::OFFLINE);
  report("quarn_3", CommunicationStatus::OFFLINE);
  EXPECT_EQ(c.checks_started(), 1u);
  EXPECT_EQ(c.current_communication_status(), CommunicationStatus::OFFLINE);
  // It keeps pinging, and waiting between pings, while the service is down.
  ASSERT_TRUE(quarn::testing::wait_until([&] { return waits_logged(capture).size() >= 3; }));
  EXPECT_TRUE(onlines().empty());
  service->go_online();
  ASSERT_TRUE(quarn::testing::wait_until([&] { return onlines().size() == 1; }));
  // The ONLINE names neither of the two adapters that reported OFFLINE.
  EXPECT_EQ(onlines().front().fs_adapter_id(), "");
  EXPECT_EQ(c.current_communication_status(), CommunicationStatus::ONLINE);
  EXPECT_EQ(c.checks_started(), 1u);

  // One warning for the whole check, although at least three waits were logged. The thread name
  // shows that it comes from the pinging thread, not from the one that reported.
  std::size_t down_warnings = 0;
  for (const auto& record : capture.records()) {
    if (record.message == "Network appears to be down. Periodically pinging Quarn to check for connectivity") {
      ++down_warnings;
      EXPECT_EQ(record.level, log::Level::WARNING);
      EXPECT_EQ(record.thread_name, NetworkConnectivityChecker::kThreadName);
    }
  }
  EXPECT_EQ(down_warnings, 1u);
  EXPECT_TRUE(capture.contains("Network appears to have come back up!"));
  for (double wait : waits_logged(capture)) {
    EXPECT_GE(wait, 0.0);
    EXPECT_LT(wait, 2 * kPollTime);
  }

  // Its own ONLINE changes nothing; a later OFFLINE starts the next check, which ends at once.
  report("", CommunicationStatus::OFFLINE);
  ASSERT_TRUE(quarn::testing::wait_until([&] { return onlines().size() == 2; }));
  EXPECT_EQ(c.checks_started(), 2u);
}

TEST_F(NetworkConnectivityCheckerTest, AnyAnswerToAPingCountsAsReachable) {
  NetworkConnectivityChecker& c = checker();
  for (const unsigned status : {200u, 404u, 503u}) {
    SCOPED_TRACE(status);
    // The recorder is not cleared between rounds, so each round looks for one ONLINE more than it
    // began with.
    const std::size_t online_before = onlines().size();
    service->clear_requests();
    FaultRule rule;
    rule.method = "HEAD";
    rule.path = "/ping";
    rule.status = status;
    // No limit on uses: a second ping in this round would get the same status and show up in the
    // count of 1 below.
    rule.times = -1;
    const int fault = service->add_fault(rule);
    report("quarn_1", CommunicationStatus::OFFLINE);
    ASSERT_TRUE(quarn::testing::wait_until([&] { return onlines().size() == online_before + 1; }));
    service->remove_fault(fault);
    EXPECT_EQ(pings(), 1u);
    EXPECT_EQ(c.current_communication_status(), CommunicationStatus::ONLINE);
  }
}

TEST_F(NetworkConnectivityCheckerTest, OnlineReportsStartNothing) {
  NetworkConnectivityChecker& c = checker();
  report("quarn_1", CommunicationStatus::ONLINE);
  report("", CommunicationStatus::ONLINE);
  // Read without waiting, because a check that starts is already counted when report() returns, as
  // the OFFLINE test relies on.
  EXPECT_EQ(c.checks_started(), 0u);
  EXPECT_EQ(pings(), 0u);
}

}  // namespace
}  // namespace quarn
