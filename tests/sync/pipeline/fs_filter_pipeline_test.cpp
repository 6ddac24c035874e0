/*
 * Checks how a filter pipeline links its stages, reports work and hands on changes, events and
 * echo notices. Probe stages record what reaches them and let a test switch their work on and off,
 * so the wiring is seen without real filtering. The later tests put the real NativeEventBuilder in
 * front of a probe, which shows the events it makes out of a change. Those tests need the shared
 * ItemStatusTracker, set up and taken down by their fixture.
 */
#include "sync/pipeline/fs_filter_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/pipeline/native_event_builder.h"
#include "support/configuration_fixture.h"
#include "support/item_status_sides.h"
#include "support/native_state_samples.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;

// A stage that records what it is given and holds "work" as the test sets it.
class ProbeStage final : public FilterStage {
 public:
  // The next stage is handed in at construction, so it must already exist; that is why a chain has
  // to be built from its end.
  ProbeStage(std::string name, FilterStage* next, PreviousStagesHaveWork previous)
      : FilterStage(next, std::move(previous)), name_(std::move(name)) {}
  std::string_view class_name() const override { return name_; }

  // A change is recorded and then passed on. The last stage has no next filter, so the pointer is
  // tested first and an empty result is returned.
  EventFilterResult process_native_item_change(const NativeItemChangePtr& change) override {
    changes.push_back(change);
    return next_filter() ? next_filter()->process_native_item_change(change) : EventFilterResult();
  }
  // Events stop here even if a stage follows, so the events a test sees are the direct output of
  // the stage before.
  EventFilterResult process_native_event(const NativeEventPtr& event) override {
    events.push_back(event);
    return EventFilterResult();
  }
  void notify_of_newly_created_native_state(const NativeStatePtr&) override { ++created; }

  void hold(bool work) { set_has_work(work); }
  // This and the methods beside it open the base class's own view of the chain to the tests.
  FilterStage* next() const { return next_filter(); }
  bool earlier_have_work() const { return previous_stages_have_work(); }

  std::vector<NativeItemChangePtr> changes;
  std::vector<NativeEventPtr> events;
  int created = 0;

 private:
  std::string name_;
};

// The name is captured by value because the factory runs after this function has returned. Each
// call makes a new stage.
FSFilterPipeline::StageFactory probe(std::string name) {
  return [name](FilterStage* next, FilterStage::PreviousStagesHaveWork previous) {
    return std::make_unique<ProbeStage>(name, next, std::move(previous));
  };
}

// The cast is unchecked, so the index must be that of a probe. In the builder tests index 0 is the
// real builder and only index 1 may be asked for.
ProbeStage& at(FSFilterPipeline& pipeline, std::size_t index) { return static_cast<ProbeStage&>(pipeline[index]); }

TEST(FSFilterPipelineTest, BuildsTheChainLastToFirstAndAOneStagePipelineHasNoNextFilter) {
  // The first argument answers whether whatever feeds the pipeline is busy; here it never is.
  FSFilterPipeline single([] { return false; }, {probe("only")});
  EXPECT_EQ(at(single, 0).next(), nullptr);

  FSFilterPipeline chain([] { return false; }, {probe("first"), probe("second"), probe("third")});
  ASSERT_EQ(chain.size(), 3U);
  // The addresses are compared, so each stage must point to the very object the pipeline owns at
  // the next index.
  EXPECT_EQ(at(chain, 0).next(), &chain[1]);
  EXPECT_EQ(at(chain, 1).next(), &chain[2]);
  EXPECT_EQ(at(chain, 2).next(), nullptr);
  std::vector<std::string> names;
  for (const auto& stage : chain) names.emplace_back(stage->class_name());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_TRUE(chain._debug_get_subcomponents().has_value());
  EXPECT_EQ(chain._debug_get_subcomponents()->at(1).first, "second");
}

TEST(FSFilterPipelineTest, EarlierStagesHaveWorkIsLookedUpWhenAsked) {
  std::atomic<bool> scanner_busy = false;
  FSFilterPipeline chain([&] { return scanner_busy.load(); }, {probe("first"), probe("second"), probe("third")});
  EXPECT_FALSE(chain.has_work());
  EXPECT_FALSE(at(chain, 0).earlier_have_work());
  // The chain is already built, so the change is seen only if the stage calls the function anew
  // instead of keeping an earlier answer.
  scanner_busy = true;
  EXPECT_TRUE(at(chain, 0).earlier_have_work()) << "the first stage reflects the scanner alone";
  // The scanner's work counts as earlier work for a stage but not as work of the pipeline itself.
  EXPECT_FALSE(chain.has_work());
  scanner_busy = false;
  at(chain, 1).hold(true);
  EXPECT_TRUE(chain.has_work());
  EXPECT_FALSE(at(chain, 0).earlier_have_work());
  EXPECT_FALSE(at(chain, 1).earlier_have_work()) << "a stage's own work does not count";
  // Work in the second stage is visible to the third alone: the question looks towards the start
  // of the chain.
  EXPECT_TRUE(at(chain, 2).earlier_have_work());
  at(chain, 1).hold(false);
  EXPECT_FALSE(at(chain, 2).earlier_have_work());
  EXPECT_FALSE(chain.has_work());
}

TEST(FSFilterPipelineTest, EchoWriteBacksReachEveryStage) {
  FSFilterPipeline chain([] { return false; }, {probe("first"), probe("second")});
  // One notice to the pipeline must arrive exactly once at each stage. The probe does not forward
  // it, so the pipeline itself has to reach them all.
  chain.notify_of_newly_created_native_state(local_native_state(file_native_id(10), folder_native_id(1), "a"));
  EXPECT_EQ(at(chain, 0).created, 1);
  EXPECT_EQ(at(chain, 1).created, 1);
}

class NativeEventBuilderTest : public test_support::ConfigurationTest {
 protected:
  // The tracker is given the sides once they hold the folder and the file in it, so the items
  // exist when tracking starts.
  NativeEventBuilderTest() {
    tracking_number::configure(8);
    sides_.add_local(folder_native_id(1), std::nullopt, "");
    sides_.add_local(file_native_id(10), folder_native_id(1), "a");
    ItemStatusTracker::init_shared_instance(sides_.arguments(std::make_shared<test_support::RecordingRefresher>()));
  }
  // The instance is shared by the whole process, so it is removed before another test sets up its
  // own.
  ~NativeEventBuilderTest() override { ItemStatusTracker::reset_shared_instance(); }

  test_support::Sides sides_;
};

TEST_F(NativeEventBuilderTest, EqualStatesPassNothingOnAndTheCallbackHearsTheTrackingNumber) {
  std::vector<TrackingNumber> heard;
  FSFilterPipeline chain([] { return false; },
                         {NativeEventBuilder::factory(test_support::kLocal,
                                                      [&](const TrackingNumber& number) { heard.push_back(number); }),
                          probe("events")});
  const NativeStatePtr state = local_native_state(file_native_id(10), folder_native_id(1), "a");
  // The old and new state are the same object, so there is no difference to turn into an event.
  auto change = std::make_shared<NativeItemChange>(state, NativeItemChange::Options{.old_native_state = state});
  // Tracking has to start before the change goes in, or there would be no pending entry for the
  // builder to settle as SYNCED.
  ItemStatusTracker::get_shared_instance().start_tracking(change->tracking_number(), file_native_id(10),
                                                          test_support::kLocal);
  chain.process_native_item_change(change);
  EXPECT_TRUE(at(chain, 1).events.empty());
  // With no event to carry it on, the tracking number ends here, and the callback is told so once.
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0], change->tracking_number());
  EXPECT_EQ(ItemStatusTracker::get_shared_instance()
                .item_status(NativeID(file_native_id(10)), test_support::kLocal)
                ->item_sync_status,
            ItemSyncStatus::SYNCED);
  EXPECT_FALSE(chain[0].has_work()) << "the builder buffers nothing";
}

TEST_F(NativeEventBuilderTest, PassesEachEventOfAChangeToTheNextStage) {
  FSFilterPipeline chain([] { return false; }, {NativeEventBuilder::factory(test_support::kLocal), probe("events")});
  // Without an old state the item counts as new, so the single event is a CREATE. It takes over
  // the change's tracking number.
  auto change =
      std::make_shared<NativeItemChange>(local_native_state(file_native_id(10), folder_native_id(1), "a"));
  chain.process_native_item_change(change);
  ASSERT_EQ(at(chain, 1).events.size(), 1U);
  EXPECT_EQ(at(chain, 1).events[0]->event_type(), SyncEventType::CREATE);
  EXPECT_EQ(at(chain, 1).events[0]->tracking_number(), change->tracking_number());
}

}  // namespace
}  // namespace quarn
