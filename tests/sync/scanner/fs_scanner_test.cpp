/*
 * Exercises what a scanner inherits from FSScanner through a minimal subclass that produces no
 * items. Between connect and disconnect the scanner listens to one executor activity: when a
 * change ends on a key for which an item is held, return_immediately is called to wake the
 * monitor. The tests also check the work flags, the busy callback and the metric recorded for a
 * full scan.
 */
#include "sync/scanner/fs_scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/adapter/executor_activity.h"
#include "support/native_state_samples.h"
#include "support/recording_app_metric_sink.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;

constexpr const char* kLocal = "local_2";

class CountingScanner final : public FSScanner, public FullScanSupport {
 public:
  CountingScanner(ExecutorActivityView& activity, std::function<void()> callback)
      : FSScanner("CountingScanner", kLocal, activity, ItemID(LocalItemID{0}), std::move(callback)) {}
  // Disconnects while the overrides still exist; a change ending later, during the base
  // destructor, could no longer reach return_immediately of this class.
  ~CountingScanner() override { disconnect(); }

  void start() override {}
  ScannedItemPtr get_next_scanned_item(std::optional<double>) override { return nullptr; }
  void return_immediately() override { ++returns; }
  void initiate_full_scan(std::string_view reason) override { record_full_scan_initiated(reason, "Local"); }
  // Gives the test access to the base class's two state transitions.
  void busy(bool busy) { busy ? enter_busy_state() : enter_idle_state(); }

  std::atomic<int> returns = 0;
};

using test_support::RecordingAppMetricSink;

ScannedItemPtr item(std::uint64_t inode) {
  const LocalNativeID id = file_native_id(inode);
  return std::make_shared<const ScannedItem>(ScannedItemType::NEW_STATE, id,
                                             test_support::local_native_state(id, folder_native_id(1), "a"));
}

TEST(FSScannerTest, TheEndOfAChangeWakesTheMonitorOnlyWhenAnItemIsHeldOnItsKey) {
  ExecutorActivity activity(kLocal);
  ExecutorActivity other_side("quarn_3");
  int status_changes = 0;
  CountingScanner scanner(activity, [&] { ++status_changes; });
  scanner.connect();
  const ExecutorItemKey held_key = item_key(NativeID(file_native_id(10)));
  const ExecutorItemKey free_key = item_key(NativeID(file_native_id(11)));
  // Parks the item under its key until the change on that key ends.
  scanner.hold_scanned_item_for_pending_change_completion(held_key, item(10));
  EXPECT_TRUE(scanner.has_work()) << "an idle scanner holding an item has work";
  EXPECT_FALSE(scanner.has_work_for_later_stages());

  activity.begin(free_key);
  activity.completed(free_key);
  EXPECT_EQ(scanner.returns, 0) << "nothing is held on that key";
  // Same key but another activity object, to which the scanner is not connected.
  other_side.begin(held_key);
  other_side.completed(held_key);
  EXPECT_EQ(scanner.returns, 0) << "the other side's activity";
  activity.begin(held_key);
  // A cancelled change wakes the monitor just as a completed one would, because the item no longer
  // has to wait either way.
  activity.cancel(held_key);
  EXPECT_EQ(scanner.returns, 1);

  // Releasing moves the item from held to ready, which is what turns the work for later stages
  // from false to true.
  scanner.release_scanned_items_waiting_for_change_completion({held_key});
  EXPECT_TRUE(scanner.has_work_for_later_stages()) << "a released item is about to be handed out";
  scanner.disconnect();
  activity.begin(held_key);
  activity.completed(held_key);
  EXPECT_EQ(scanner.returns, 1) << "no delivery after disconnect";

  scanner.busy(true);
  // Already busy, so no callback: the count goes to 1 on the first call, stays there, and reaches
  // 2 on the return to idle.
  scanner.busy(true);
  scanner.busy(false);
  EXPECT_EQ(status_changes, 2) << "the callback hears each change of the flag once";
}

TEST(FSScannerTest, AFullScanRecordsItsReasonAndSide) {
  auto sink = std::make_shared<RecordingAppMetricSink>();
  set_app_metric_sink(sink);
  ExecutorActivity activity(kLocal);
  CountingScanner scanner(activity, {});
  scanner.initiate_full_scan(FSScannerFullScanReason::ITEM_NO_LONGER_IN_PROGRESS);
  // The sink is global, so it is taken out before the assertions, one of which can end the test
  // early.
  set_app_metric_sink(nullptr);
  const std::vector<AppMetric> metrics = sink->metrics();
  ASSERT_EQ(metrics.size(), 1U);
  EXPECT_EQ(metrics[0].metric_type, "FULL_SCAN_INITIATED");
  EXPECT_EQ(metrics[0].module, "fs_scanner_buffered");
  EXPECT_EQ(metrics[0].extra_tags,
            (std::map<std::string, std::string>{{"reason", "ItemNoLongerInProgress"}, {"fs_adapter_name", "Local"}}));
}

}  // namespace
}  // namespace quarn
