/*
 * Feeds local delete, move and create events to a ReoccupiedLocationTracker and checks which app
 * metrics result when a different item appears at a location that another item has just left. The
 * fixture owns the clock: the tracker reads now_ through a callback, so a vacated entry ages only
 * when a test calls advance(). Metrics go to a recording sink, and reports() flattens them into
 * short strings that are compared in full, so an extra report fails a test just as a missing one
 * does.
 */
#include "sync/pipeline/local/reoccupied_location_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_pipeline_support.h"

namespace quarn {
namespace {

using test_support::create_event;
using test_support::delete_event;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;
using test_support::move_event;

const LocalNativeID kDocs = folder_native_id(2);
const LocalNativeID kElsewhere = folder_native_id(3);

class ReoccupiedLocationTrackerTest : public ::testing::Test {
 protected:
  ReoccupiedLocationTrackerTest() {
    tracking_number::configure(8);
    set_app_metric_sink(metrics_);
  }
  ~ReoccupiedLocationTrackerTest() override { set_app_metric_sink(nullptr); }

  void advance(double seconds) { now_ += std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }
  // "TYPE activity_time extension" of every metric so far.
  std::vector<std::string> reports() const {
    std::vector<std::string> texts;
    for (const AppMetric& metric : metrics_->metrics()) {
      EXPECT_EQ(metric.module, "reoccupied_location_tracker");
      std::string text = metric.metric_type + " " + metric.key_values.at("activity_time").dump();
      // The extension is optional: the FOLDER_REPLACED report has none, and at() on a missing key
      // would throw.
      if (metric.key_values.contains("item_extension")) {
        text += " " + metric.key_values.at("item_extension").get<std::string>();
      }
      texts.push_back(text);
    }
    return texts;
  }

  UtcTime now_ = UtcTime(std::chrono::seconds(1'700'000'000));
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_ =
      std::make_shared<test_support::RecordingAppMetricSink>();
  // now_ has to stay declared above tracker_, since members are initialised in that order and the
  // callback reads now_. 300.0 is the window in seconds.
  ReoccupiedLocationTracker tracker_{300.0, [this] { return now_; }};
};

TEST_F(ReoccupiedLocationTrackerTest, AnotherFileAtADeletedFilesPlaceIsAPossibleMissedAtomicSave) {
  tracker_.track(*delete_event(local_native_state(file_native_id(10), kDocs, "Plan.XLSX")));
  advance(12.0);
  tracker_.track(*create_event(local_native_state(file_native_id(11), kDocs, "Plan.XLSX")));
  // The first create used up the vacated entry, so yet another id at the same place adds no second
  // report.
  tracker_.track(*create_event(local_native_state(file_native_id(12), kDocs, "Plan.XLSX")));
  EXPECT_EQ(reports(), std::vector<std::string>{"POTENTIAL_MISSED_ATOMIC_SAVE 12.0 xlsx"}) << "the entry went";
}

TEST_F(ReoccupiedLocationTrackerTest, TheSameItemComingBackIsNoReport) {
  const auto here = local_native_state(file_native_id(10), kDocs, "a.txt");
  const auto there = local_native_state(file_native_id(10), kElsewhere, "a.txt");
  tracker_.track(*move_event(here, there));
  tracker_.track(*move_event(there, here));
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

TEST_F(ReoccupiedLocationTrackerTest, AReplacedFolderIsReportedAndAFolderNeverReoccupiesAFilesPlace) {
  tracker_.track(*delete_event(local_native_state(folder_native_id(20), kDocs, "Photos")));
  tracker_.track(*delete_event(local_native_state(file_native_id(21), kDocs, "notes")));
  advance(1.5);
  tracker_.track(*create_event(local_native_state(folder_native_id(22), kDocs, "Photos")));
  // A file left "notes" and a folder took the name; the types differ, so this pair is not
  // reported.
  tracker_.track(*create_event(local_native_state(folder_native_id(23), kDocs, "notes")));
  EXPECT_EQ(reports(), std::vector<std::string>{"FOLDER_REPLACED 1.5"});
}

TEST_F(ReoccupiedLocationTrackerTest, EntriesOlderThanTheWindowArePurged) {
  tracker_.track(*delete_event(local_native_state(file_native_id(10), kDocs, "a.txt")));  // purge time set: +300 s
  advance(301.0);
  tracker_.track(*delete_event(local_native_state(file_native_id(30), kDocs, "b.txt")));  // purges a.txt
  EXPECT_EQ(tracker_.vacated_location_count(), 1U);
  // Had the entry for id 10 survived, id 11 at its place would have been reported.
  tracker_.track(*create_event(local_native_state(file_native_id(11), kDocs, "a.txt")));
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn
