/*
 * Checks how the sync event builder turns one native event into one sync event, calling it
 * directly rather than through a filter pipeline. A native event goes in, its native ids are
 * resolved to item ids by the mapper, and the result is read back from a recording queue. The
 * mapper is shared state that tests prepare before building and inspect afterwards, since creates
 * add pairs to it and top-level deletes remove them. Latency metrics go through a process-wide
 * sink that the fixture installs and removes.
 */
#include "sync/pipeline/sync_event_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pipeline_scenario_support.h"
#include "support/recording_app_metric_sink.h"
#include "util/app_metric_sink.h"
#include "util/sync_event_type.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::kLocal;
using test_support::kQuarn;
using test_support::local_native_state;

// The fixture maps only the two folders. Both file ids start unmapped, so a test that needs a
// known file has to register it first.
const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kDocs = folder_native_id(2);
const LocalNativeID kFile = file_native_id(10);
const LocalNativeID kOther = file_native_id(11);

class SyncEventBuilderTest : public test_support::PipelineScenarioTest {
 protected:
  // Root and docs take item ids 1 and 2, and the generator is then set to 2 so that the next new
  // item gets 3 instead of colliding with a registered one.
  SyncEventBuilderTest() {
    mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{1}), NativeID(kRoot));
    mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{2}), NativeID(kDocs));
    mapper_.update_item_id_generator(2);
    set_app_metric_sink(metrics_);
  }
  // The sink is global, so it is cleared here to keep later tests from reporting into this
  // fixture's recorder.
  ~SyncEventBuilderTest() override { set_app_metric_sink(nullptr); }

  // Returns the newest recorded event, so the native event passed in must be one that yields a
  // sync event synchronously; `back()` needs a non-empty queue.
  std::shared_ptr<SyncEvent> build(const NativeEventPtr& event) {
    builder_.process_native_event(event);
    return queue_.events().back();
  }

  test_support::RecordingSyncEventQueue queue_;
  LocalNativeIDItemIDMapper mapper_;
  // Declared after the queue and the mapper because members are initialised in declaration order
  // and the builder is handed both.
  SyncEventBuilder builder_{kLocal, queue_, mapper_, EventFilterConfig{}, [] { return false; }};
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_ = std::make_shared<test_support::RecordingAppMetricSink>();
};

TEST_F(SyncEventBuilderTest, ACreateOfAnUnmappedItemGetsANewItemIdAndNoOldLocation) {
  const NativeStatePtr created = local_native_state(kFile, kDocs, "a.txt");
  auto event = build(std::make_shared<NativeEvent>(SyncEventType::CREATE, created, nullptr, true));
  const std::optional<ItemID> item_id = mapper_.item_id_for_native_id(NativeID(kFile));
  ASSERT_TRUE(item_id) << "registered before the event was built";
  // The generator stood at 2, so the first unmapped item receives 3.
  EXPECT_EQ(*item_id, ItemID(LocalItemID{3}));
  EXPECT_EQ(event->new_source_item_state()->item_id(), item_id);
  EXPECT_EQ(event->new_source_item_state()->parent_item_id(), std::optional<ItemID>(ItemID(LocalItemID{2})));
  EXPECT_FALSE(event->old_location());
  EXPECT_FALSE(event->old_native_id());
  EXPECT_TRUE(event->new_source_item_state_shares_location_on_fs());
  EXPECT_EQ(event->source_fs_adapter_id(), kLocal);
}

TEST_F(SyncEventBuilderTest, AMoveKeepsTheItemIdAndNamesTheOldLocationByItemIds) {
  mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{7}), NativeID(kFile));
  const NativeStatePtr before = local_native_state(kFile, kDocs, "a.txt");
  const NativeStatePtr after = local_native_state(kFile, kRoot, "b.txt");
  auto native = std::make_shared<NativeEvent>(SyncEventType::MOVE, after, before, false);
  auto event = build(native);
  EXPECT_EQ(event->new_source_item_state()->item_id(), std::optional<ItemID>(ItemID(LocalItemID{7})));
  ASSERT_TRUE(event->old_location());
  // The old parent is given as docs' item id, 2, taken from the state before the move; the new
  // parent is root.
  EXPECT_EQ(event->old_location()->first, std::optional<ItemID>(ItemID(LocalItemID{2})));
  EXPECT_EQ(event->old_location()->second.value(), "a.txt");
  EXPECT_EQ(event->old_native_id(), std::optional<NativeID>(NativeID(kFile)));
  // The number carries over from the native event, so tracking begun for the change can be ended
  // through the sync event.
  EXPECT_EQ(event->tracking_number(), native->tracking_number());
}

TEST_F(SyncEventBuilderTest, AnEditThatReplacedTheFileCarriesTheOldNativeId) {
  mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{7}), NativeID(kOther));
  // Item 7 now belongs to the new native id, which is how the event keeps its item id; the old
  // native id can then come only from the earlier state.
  mapper_.update_native_id_mapping(NativeID(kOther), NativeID(kFile));
  const NativeStatePtr before = local_native_state(kOther, kDocs, "a.txt");
  const NativeStatePtr after = local_native_state(kFile, kDocs, "a.txt");
  auto event = build(std::make_shared<NativeEvent>(SyncEventType::EDIT, after, before, false));
  EXPECT_EQ(event->new_source_item_state()->item_id(), std::optional<ItemID>(ItemID(LocalItemID{7})));
  EXPECT_EQ(event->old_native_id(), std::optional<NativeID>(NativeID(kOther)));
}

TEST_F(SyncEventBuilderTest, ACloudEventUsesTheNativeIdAsItemId) {
  // Nothing is registered in this mapper: a cloud item's id is made from its native id, so the
  // lookup needs no stored pair.
  QuarnNativeIDItemIDMapper quarn_mapper;
  test_support::RecordingSyncEventQueue queue;
  SyncEventBuilder builder(kQuarn, queue, quarn_mapper, EventFilterConfig{}, [] { return false; });
  const QuarnNativeID file("77", ItemType::FILE);
  const QuarnNativeID root("0", ItemType::FOLDER);
  builder.process_native_event(std::make_shared<NativeEvent>(
      SyncEventType::CREATE, test_support::quarn_state(file, root, "a.txt"), nullptr, false));
  ASSERT_EQ(queue.events().size(), 1U);
  EXPECT_EQ(queue.events()[0]->new_source_item_state()->item_id(), std::optional<ItemID>(ItemID(file)));
}

// A top-level delete names only the mapped items of its tree, and those pairs leave the map.
TEST_F(SyncEventBuilderTest, ATopLevelDeleteNamesTheMappedItemsAndClearsTheirPairs) {
  mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{7}), NativeID(kFile));
  const NativeStatePtr folder = local_native_state(kDocs, kRoot, "docs");
  auto native = std::make_shared<NativeEvent>(SyncEventType::DELETE, test_support::deleted(folder), folder, false);
  // File 12 was never registered, so three native ids yield only the item ids 2 and 7.
  native->mark_as_top_level_delete({NativeID(kDocs), NativeID(kFile), NativeID(file_native_id(12))});
  auto event = build(native);
  ASSERT_TRUE(event->is_top_level_delete());
  EXPECT_EQ(*event->items_to_delete_for_top_level_delete(),
            (std::set<ItemID>{ItemID(LocalItemID{2}), ItemID(LocalItemID{7})}));
  EXPECT_FALSE(mapper_.item_id_for_native_id(NativeID(kDocs)));
  EXPECT_FALSE(mapper_.item_id_for_native_id(NativeID(kFile)));
  EXPECT_TRUE(mapper_.item_id_for_native_id(NativeID(kRoot)));

  mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{8}), NativeID(kOther));
  const NativeStatePtr file = local_native_state(kOther, kDocs, "b.txt");
  // In a coalesced delete the contents' recursive events can precede their folder's top-level one,
  // which still needs the contents' pairs to name their item ids. Clearing them here would leave
  // those items out of its set.
  auto recursive = std::make_shared<NativeEvent>(SyncEventType::DELETE, test_support::deleted(file), file, false);
  recursive->mark_as_recursive_delete();
  EXPECT_TRUE(build(recursive)->is_recursive_delete());
  EXPECT_TRUE(mapper_.item_id_for_native_id(NativeID(kOther))) << "a recursive delete leaves the map alone";
}

TEST_F(SyncEventBuilderTest, ThePipelineLatencyIsATimerMetricWhenTheEventCarriesATime) {
  const NativeStatePtr created = local_native_state(kFile, kDocs, "a.txt");
  // Dropping the fraction below a microsecond can only move the time earlier, so the measured
  // latency cannot fall under two seconds.
  const auto taken = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                     std::chrono::seconds(2);
  build(std::make_shared<NativeEvent>(SyncEventType::CREATE, created, nullptr, false, taken));
  build(std::make_shared<NativeEvent>(SyncEventType::CREATE, local_native_state(kOther, kDocs, "b.txt"), nullptr,
                                      false));
  const auto metrics = metrics_->metrics();
  ASSERT_EQ(metrics.size(), 1U) << "no metric without a time";
  EXPECT_EQ(metrics[0].metric_type, "FILTER_PIPE_LINE_LOCAL_ITEM_CHANGE");
  EXPECT_EQ(metrics[0].module, "sync_event_builder");
  EXPECT_TRUE(metrics[0].is_timer);
  EXPECT_GE(metrics[0].key_values["value"].get<double>(), 2.0);
  // The upper bound is loose to tolerate a slow run, yet still catches a value in the wrong unit,
  // such as 2000 for milliseconds.
  EXPECT_LT(metrics[0].key_values["value"].get<double>(), 60.0);
}

}  // namespace
}  // namespace quarn
