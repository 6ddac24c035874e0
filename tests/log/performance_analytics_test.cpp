/*
 * Feeds events and activities to BasePerformanceAnalytics and checks what it hands to its send
 * callback. The callback and the clock are lambdas over the fixture, so metrics land in the sent
 * vector and time passes only when a test adds to now. Activities report a duration together with
 * the growth of their linked events; events report by themselves only once marked for remote
 * logging, either one by one or as a batch.
 */
#include "log/performance_analytics.h"

#include <gtest/gtest.h>

#include <vector>

#include "sync/sync_performance_analytics.h"

namespace quarn {
namespace {

struct Sent {
  std::string metric_type;
  bool is_timer;
  std::int64_t count;
  nlohmann::json pairs;
};

class PerformanceAnalyticsTest : public ::testing::Test {
 protected:
  std::vector<Sent> sent;
  double now = 1000.0;
  BasePerformanceAnalytics analytics{[this](const std::string& type, bool timer, std::int64_t count,
                                            const nlohmann::json& pairs) { sent.push_back({type, timer, count, pairs}); },
                                     [this] { return now; }};
};

TEST_F(PerformanceAnalyticsTest, IdentifiersCollapseWithGroupAndSubgroup) {
  // The parts are joined as group, subgroup, identifier and lower-cased, although the identifier
  // is the first argument. Empty parts leave no stray underscore.
  EXPECT_EQ(collapse_performance_identifier("Scan", "A", "B"), "a_b_scan");
  EXPECT_EQ(collapse_performance_identifier("Scan"), "scan");
  EXPECT_EQ(collapse_performance_identifier("Scan", "A"), "a_scan");
  EXPECT_EQ(collapse_performance_identifier("Scan", "", "B"), "b_scan");
  EXPECT_EQ(collapse_performance_identifier(FullScanBufferIdentifiers::FULL_SCAN, "Local",
                                            PerformanceGroups::FULL_SCAN_BUFFER),
            "local_full_scan_buffer_full_scan");
}

TEST_F(PerformanceAnalyticsTest, AnActivityRecordsItsDurationAndTheDeltasOfItsLinkedEvents) {
  auto f = analytics.activity_performance_measurement_functions("Local", PerformanceGroups::FS_SCANNER);
  f.link_event_to_activity(ScannerIdentifiers::SCAN_ITEM, ScannerIdentifiers::BUILD_NEW_SNAPSHOT);
  // Recorded before the activity starts, so it belongs to the baseline: the total reaches 25, and
  // 25 - 10 gives the 15 expected below.
  f.record_event(ScannerIdentifiers::SCAN_ITEM, 10);
  f.record_activity_start(ScannerIdentifiers::BUILD_NEW_SNAPSHOT);
  f.record_event(ScannerIdentifiers::SCAN_ITEM, 15);
  now += 2.5;
  f.record_activity_end(ScannerIdentifiers::BUILD_NEW_SNAPSHOT, std::nullopt);
  ASSERT_EQ(sent.size(), 1u) << "the unmarked event sends nothing";
  EXPECT_EQ(sent[0].metric_type, "local_fs_scanner_build_new_snapshot");
  EXPECT_TRUE(sent[0].is_timer);
  EXPECT_DOUBLE_EQ(sent[0].pairs["value"].get<double>(), 2.5);
  EXPECT_EQ(sent[0].pairs["local_fs_scanner_scan_item"], 15);
}

TEST_F(PerformanceAnalyticsTest, ActivitiesEndOnceAndRestartRecordsTheFirstRun) {
  // Ending an activity that was not started is ignored.
  analytics.record_activity_end("never");
  EXPECT_TRUE(sent.empty());
  analytics.record_activity_start("renew");
  now += 1;
  // A second start first reports the running activity, 1001 - 1000 = 1.0, and then times afresh
  // from 1001. The end at 1004 therefore gives 3.0, not 4.0.
  analytics.record_activity_start("renew");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_DOUBLE_EQ(sent[0].pairs["value"].get<double>(), 1.0);
  now += 3;
  // The optional name replaces the metric type for this one report.
  analytics.record_activity_end("renew", std::string("RENEWAL"));
  analytics.record_activity_end("renew");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].metric_type, "RENEWAL");
  EXPECT_DOUBLE_EQ(sent[1].pairs["value"].get<double>(), 3.0);
}

TEST_F(PerformanceAnalyticsTest, ALinkMadeDuringAnActivityCountsFromItsNextStart) {
  analytics.record_activity_start("act");
  // The activity is already running and has no baseline for this event, so the key is absent from
  // its report instead of being 0. The link itself lasts, and the next run reports 2, not the
  // total of 6.
  analytics.link_event_to_activity("ev", "act");
  analytics.record_event("ev", 4);
  analytics.record_activity_end("act");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].pairs.contains("ev"));
  analytics.record_activity_start("act");
  analytics.record_event("ev", 2);
  analytics.record_activity_end("act");
  EXPECT_EQ(sent[1].pairs["ev"], 2);
}

TEST_F(PerformanceAnalyticsTest, AMarkedEventSendsEachOccurrenceAndABatchSendsOne) {
  analytics.mark_event_for_remote_logging("item");
  for (int i = 0; i < 3; ++i) {
    analytics.record_event("item");
    now += 0.5;
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].count, 1);
  EXPECT_FALSE(sent[0].is_timer);
  // The first occurrence has no predecessor and reports 0.0; the later ones report the 0.5 added
  // after each event.
  EXPECT_DOUBLE_EQ(sent[0].pairs["time_since_last"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(sent[2].pairs["time_since_last"].get<double>(), 0.5);

  sent.clear();
  analytics.start_batching_event("item");
  for (int i = 0; i < 5; ++i) analytics.record_event("item");
  EXPECT_TRUE(sent.empty()) << "nothing while batched";
  analytics.stop_batching_event("item");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].count, 5);
  analytics.start_batching_event("item");
  analytics.stop_batching_event("item");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].count, 0) << "an empty batch still reports";
  // No batch is open any more, so this stop sends nothing, unlike the empty batch above.
  analytics.stop_batching_event("item");
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(PerformanceAnalyticsTest, SetCountSendsTheDifferenceAndLateMarksDoNotApply) {
  analytics.mark_event_for_remote_logging("queue");
  analytics.set_event_count("queue", 10);
  analytics.set_event_count("queue", 4);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].count, 10);
  // A marked event sends the change and not the new value: 4 - 10 = -6.
  EXPECT_EQ(sent[1].count, -6);
  EXPECT_EQ(analytics.event_count("queue"), 4);

  // Merely reading the count creates the counter. The mark that follows comes too late to make it
  // send, though it still counts locally.
  EXPECT_EQ(analytics.event_count("late"), 0);
  analytics.mark_event_for_remote_logging("late");
  analytics.record_event("late");
  EXPECT_EQ(sent.size(), 2u) << "the counter existed before it was marked";
  EXPECT_EQ(analytics.event_count("late"), 1);
}

}  // namespace
}  // namespace quarn
