// The recorders the application status drives: which status runs them, and when the problem-file
// counts are recorded again.
#include "app/sync_framework_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop_utils/thread_utils.h"
#include "remote_logging/metrics_models.h"
#include "support/recording_app_metric_sink.h"
#include "sync/core/item_status_reason.h"
#include "util/notification_center.h"
#include "util/sync_app_status_notification.h"

namespace quarn {
namespace {

using Problems = std::vector<std::pair<std::string, std::string>>;

// Checks that a posted application status runs the recorders listed for it, in order and on a
// thread of their own, and that problem counts are written when they change or have grown old.
// Apart from the six-hour test, which calls its recorder directly, the tests give
// SyncFrameworkMetrics a map from status to recorders, post statuses through the shared
// notification center and call wait_until_recorded() before they look at the results. Metrics go
// to a process-wide sink, which the fixture replaces with one the tests can read back.
class SyncFrameworkMetricsTest : public ::testing::Test {
 protected:
  // sink_ has its initializer at its declaration, so it exists before this body runs. The
  // destructor takes it out again, since the setting would outlast the test.
  SyncFrameworkMetricsTest() { set_app_metric_sink(sink_); }
  ~SyncFrameworkMetricsTest() override { set_app_metric_sink(nullptr); }

  // The problem-file records so far: their problem_files_json fields.
  std::vector<std::string> problem_records() const {
    std::vector<std::string> records;
    for (const AppMetric& metric : sink_->metrics()) {
      if (metric.metric_type != DashboardMetrics::PROBLEM_FILES_COUNT_BY_TYPE) continue;
      EXPECT_EQ(metric.module, "sync_framework_metrics_recorder");
      records.push_back(metric.key_values.at("problem_files_json").get<std::string>());
    }
    return records;
  }

  std::shared_ptr<test_support::RecordingAppMetricSink> sink_ =
      std::make_shared<test_support::RecordingAppMetricSink>();
};

// Several recorders write their names into one list, which shows the order among them. The list is
// not owned and must outlive the recorders; the test declares it before the metrics for that
// reason.
class CountingRecorder final : public MetricsRecorder {
 public:
  explicit CountingRecorder(std::vector<std::string>* log, std::string name) : log_(log), name_(std::move(name)) {}
  void record() override { log_->push_back(name_); }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Starts from the default detail, takes back its logged-out flag and raises the one flag of the
// wanted status. SETUP raises none: it is posted with no flag set by this function.
void post_status(std::string_view status) {
  SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
  detail.set_flag(SyncAppStatusValue::LOGGED_OUT, false);
  if (status != SyncAppStatusValue::SETUP) detail.set_flag(status, true);
  NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
}

TEST_F(SyncFrameworkMetricsTest, OnlyTheRecordersOfThePostedStatusRunInTheirOrder) {
  std::vector<std::string> ran;
  SyncFrameworkMetrics metrics({{std::string(SyncAppStatusValue::COMPLETE),
                                 {std::make_shared<CountingRecorder>(&ran, "first"),
                                  std::make_shared<CountingRecorder>(&ran, "second")}}});
  for (std::string_view status : {SyncAppStatusValue::SETUP, SyncAppStatusValue::IN_PROGRESS,
                                  SyncAppStatusValue::SCANNING, SyncAppStatusValue::PAUSED,
                                  SyncAppStatusValue::OFFLINE}) {
    post_status(status);
  }
  // Waits although nothing should run, so that a recorder started by mistake would have left its
  // name before the check.
  metrics.wait_until_recorded();
  EXPECT_TRUE(ran.empty());
  post_status(SyncAppStatusValue::COMPLETE);
  metrics.wait_until_recorded();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SyncFrameworkMetricsTest, TheSyncedItemCountIsRecordedAtEachComplete) {
  std::int64_t count = 3;
  SyncFrameworkMetrics metrics(
      {{std::string(SyncAppStatusValue::COMPLETE), {std::make_shared<LastSyncedItemsRecorder>([&] { return count; })}}});
  post_status(SyncAppStatusValue::COMPLETE);
  metrics.wait_until_recorded();
  // Changed only after the wait: the recorder reads count by reference when it runs, so an earlier
  // change could turn the first record into 5 as well.
  count = 5;
  post_status(SyncAppStatusValue::IN_PROGRESS);
  post_status(SyncAppStatusValue::COMPLETE);
  metrics.wait_until_recorded();
  std::vector<std::int64_t> recorded;
  for (const AppMetric& metric : sink_->metrics()) {
    ASSERT_EQ(metric.metric_type, DashboardMetrics::TREE_SIZE);
    EXPECT_EQ(metric.module, "last_synced_items_recorder");
    recorded.push_back(metric.key_values.at("sync_item_count").get<std::int64_t>());
  }
  EXPECT_EQ(recorded, (std::vector<std::int64_t>{3, 5}));
}

TEST_F(SyncFrameworkMetricsTest, UnchangedProblemCountsAreRecordedAgainOnlyAfterSixHours) {
  const std::string too_large(ItemStatusReason::TOO_LARGE);
  Problems problems = {{"a.txt", too_large}, {"b.txt", too_large}};
  double now = 1'000'000;
  // The problems and the clock are both passed as functions, so each step can change them without
  // any real waiting.
  ProblemFilesRecorder recorder([&] { return problems; }, [&] { return now; });
  const std::string two_too_large = R"({"TOO_LARGE":2})";

  struct Step {
    const char* what;
    double advance;
    Problems problems;
    bool recorded;
  };
  // Counted from the first record, the calls come at 0, 60, 21600 and 21601 seconds. Six hours are
  // 21600 seconds, and exactly that is not yet enough; one second more is. The skipped call at 60
  // does not restart the count. After that, changed counts are recorded at once, while other paths
  // with equal counts are not.
  const std::vector<Step> steps = {
      {"the first record", 0, problems, true},
      {"the same counts a minute later", 60, problems, false},
      {"the same counts six hours after the record, to the second", 21600 - 60, problems, false},
      {"the same counts a second later", 1, problems, true},
      {"another item of the same reason", 1, {{"a.txt", too_large}, {"b.txt", too_large}, {"c.txt", too_large}}, true},
      {"other paths, the same counts", 1, {{"x.txt", too_large}, {"y.txt", too_large}, {"z.txt", too_large}}, false},
      {"no problem left", 1, {}, true},
      {"still none", 1, {}, false},
  };
  std::size_t expected_records = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now += step.advance;
    // The recorder sees this through its reference. The steps hold copies of their lists, so the
    // assignment does not alter later steps.
    problems = step.problems;
    recorder.record();
    if (step.recorded) ++expected_records;
    EXPECT_EQ(problem_records().size(), expected_records);
  }
  // Four of the eight steps record. The last is an empty object, so the end of all problems is
  // reported once too.
  EXPECT_EQ(problem_records(),
            (std::vector<std::string>{two_too_large, two_too_large, R"({"TOO_LARGE":3})", "{}"}));
}

TEST_F(SyncFrameworkMetricsTest, ProblemCountsAreKeptPerReason) {
  // The two TOO_LARGE items are not neighbours, so they must be added up by reason; the expected
  // text has the reasons in alphabetical order and not in order of appearance.
  Problems problems = {{"a.txt", std::string(ItemStatusReason::TOO_LARGE)},
                       {"b", std::string(ItemStatusReason::SYNCABLE)},
                       {"c.txt", std::string(ItemStatusReason::TOO_LARGE)}};
  ProblemFilesRecorder recorder([&] { return problems; }, [] { return 5.0; });
  // The recorder lives on the stack, hence the deleter that does nothing. It is declared before
  // the metrics and so outlives them.
  SyncFrameworkMetrics metrics({{std::string(SyncAppStatusValue::COMPLETE),
                                 {std::shared_ptr<MetricsRecorder>(&recorder, [](MetricsRecorder*) {})}}});
  post_status(SyncAppStatusValue::COMPLETE);
  metrics.wait_until_recorded();
  EXPECT_EQ(problem_records(), (std::vector<std::string>{R"({"SYNCABLE":1,"TOO_LARGE":2})"}));
}

// The recorders read the engine, whose locks rank above the notification center's: they run on the
// metrics thread, never inside the delivery of the status.
TEST_F(SyncFrameworkMetricsTest, RecordersRunOutsideTheStatusDelivery) {
  std::string thread_name;
  class Probe final : public MetricsRecorder {
   public:
    explicit Probe(std::string* name) : name_(name) {}
    // Notes the name of the thread it runs on; the test reads it only after wait_until_recorded(),
    // when the write is done.
    void record() override { *name_ = current_thread_name(); }

   private:
    std::string* name_;
  };
  SyncFrameworkMetrics metrics({{std::string(SyncAppStatusValue::COMPLETE), {std::make_shared<Probe>(&thread_name)}}});
  post_status(SyncAppStatusValue::COMPLETE);
  metrics.wait_until_recorded();
  EXPECT_EQ(thread_name, "SyncFrameworkMetrics");
}

}  // namespace
}  // namespace quarn
