/*
 * Checks a filter that keeps deletes back and marks them before the next stage sees them, first
 * with a recording stage behind it, then as the first of three real stages. While a delete is
 * buffered, other changes are held beside it; a flush with an idle scanner merges both sets by
 * tracking number and passes them on. The top delete of a tree leaves with the ids of the whole
 * tree, and the deletes below it are marked recursive. Tests move the fake clock by hand and read
 * the asked flush time from the last result.
 */
#include "sync/pipeline/local/morvik/top_down_blocking_delete_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../local_pipeline_support.h"
#include "desktop_utils/errors.h"
#include "sync/pipeline/native_event_builder.h"

namespace quarn {
namespace {

using test_support::deleted;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::kLocal;
using test_support::local_native_state;
using Texts = std::vector<std::string>;

const LocalNativeID kRoot = folder_native_id(1);
const LocalNativeID kFolder = folder_native_id(2);
const LocalNativeID kInside1 = file_native_id(20);
const LocalNativeID kInside2 = file_native_id(21);
const LocalNativeID kX = file_native_id(30);
const LocalNativeID kY = file_native_id(31);

// The next stage: records what it is given, "DELETE F top2", "DELETE a recursive", "CHANGE x".
class RecordingStage final : public FilterStage {
 public:
  // It passes nothing on and returns empty results, so the flush times a test reads come from the
  // filter alone.
  RecordingStage() : FilterStage(nullptr, {}) {}
  std::string_view class_name() const override { return "RecordingStage"; }
  EventFilterResult process_native_item_change(const NativeItemChangePtr& change) override {
    changes.push_back(change);
    std::string text = change->new_native_state()->deleted() ? "DELETE " : "CHANGE ";
    text += change->new_native_state()->name();
    // The number counts the deleted item itself: a lone file gives top1, a folder with two files
    // top3.
    if (change->is_top_level_delete()) {
      text += " top" + std::to_string(change->native_items_to_delete_for_top_level_delete()->size());
    }
    if (change->is_recursive_delete()) text += " recursive";
    texts.push_back(text);
    return EventFilterResult();
  }
  EventFilterResult flush_buffers() override { return EventFilterResult(); }
  std::vector<NativeItemChangePtr> changes;
  Texts texts;
};

class TopDownBlockingDeleteFilterTest : public test_support::PipelineScenarioTest {
 protected:
  TopDownBlockingDeleteFilterTest() {
    set_app_metric_sink(metrics_);
    std::vector<FSFilterPipeline::StageFactory> stages;
    stages.push_back(TopDownBlockingDeleteFilter::factory(kLocal, {.clock = [this] { return now_; }}));
    stages.push_back([this](FilterStage*, FilterStage::PreviousStagesHaveWork) {
      auto stage = std::make_unique<RecordingStage>();
      // The pipeline takes ownership of the stage; recorder_ only borrows it and is usable as long
      // as pipeline_ lives.
      recorder_ = stage.get();
      return stage;
    });
    pipeline_ = std::make_unique<FSFilterPipeline>([this] { return scanner_has_work_; }, stages);
  }
  // The sink is set outside the fixture and would stay installed after it, so that later tests
  // would report into this one's recorder.
  ~TopDownBlockingDeleteFilterTest() override { set_app_metric_sink(nullptr); }

  NativeStatePtr state(const LocalNativeID& id, std::optional<LocalNativeID> parent, const std::string& name) {
    return local_native_state(id, parent, name);
  }
  NativeItemChangePtr change(const NativeStatePtr& new_state) {
    auto item_change = std::make_shared<NativeItemChange>(new_state);
    tracker().start_tracking(item_change->tracking_number(), new_state->native_id(), kLocal);
    last_result_ = pipeline_->process_native_item_change(item_change);
    return item_change;
  }
  void flush() { last_result_ = pipeline_->flush_buffers(); }
  std::optional<double> asked_flush() const { return last_result_.next_buffer_flush_seconds_count(); }
  // The unchecked cast relies on the filter's factory being first in the list; a stage put before
  // it must change the index.
  TopDownBlockingDeleteFilter& filter() { return static_cast<TopDownBlockingDeleteFilter&>((*pipeline_)[0]); }
  // Ends every change the next stage received, as the later stages would.
  void finish() {
    // A change the filter dropped is not in this list, so an empty tracker after finish() shows
    // that the filter ended its tracking itself.
    for (const auto& c : recorder_->changes) {
      tracker().stop_tracking(c->tracking_number(), *c->new_native_state(), kLocal, ItemSyncStatus::SYNCED,
                              ItemStatusReason::SYNCABLE);
    }
  }
  std::size_t exceeded_count() const {
    std::size_t count = 0;
    for (const AppMetric& metric : metrics_->metrics()) {
      if (metric.metric_type == "_MAX_HOLD_TIME_EXCEEDED") {
        EXPECT_EQ(metric.module, "quarn.sync.pipeline.local.morvik.top_down_blocking_delete_filter");
        ++count;
      }
    }
    return count;
  }

  double now_ = 500.0;
  bool scanner_has_work_ = false;
  std::unique_ptr<FSFilterPipeline> pipeline_;
  RecordingStage* recorder_ = nullptr;
  EventFilterResult last_result_;
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_ =
      std::make_shared<test_support::RecordingAppMetricSink>();
};

TEST_F(TopDownBlockingDeleteFilterTest, WhileADeleteIsBufferedEveryChangeIsHeldAndAllLeaveInArrivalOrder) {
  change(deleted(state(kFolder, kRoot, "F")));
  change(state(kX, kRoot, "x.txt"));  // an edit of another file
  change(deleted(state(kInside1, kFolder, "a")));
  change(deleted(state(kInside2, kFolder, "b")));
  EXPECT_EQ(recorder_->texts, Texts{}) << "everything waits";
  // Only x.txt counts as held; the three deletes sit in the delete buffer.
  EXPECT_EQ(filter().held_change_count(), 1U);
  // The clock still stands at 500.0, so flush_buffers() does not wait for a later time by itself;
  // with the scanner idle it passes everything on.
  flush();
  EXPECT_EQ(recorder_->texts, (Texts{"DELETE F top3", "CHANGE x.txt", "DELETE a recursive", "DELETE b recursive"}));
  EXPECT_FALSE(pipeline_->has_work());
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

TEST_F(TopDownBlockingDeleteFilterTest, OnEqualTrackingNumbersTheHeldChangeGoesFirst) {
  // With one number for both, arrival cannot decide the order: the delete came first and still
  // leaves second. The changes bypass change(), so no tracking is started and none has to be
  // ended.
  const TrackingNumber shared = TrackingNumber::create();
  auto buffered = std::make_shared<NativeItemChange>(deleted(state(kX, kRoot, "x.txt")),
                                                     NativeItemChange::Options{.tracking_number = shared});
  auto held = std::make_shared<NativeItemChange>(state(kY, kRoot, "y.txt"),
                                                 NativeItemChange::Options{.tracking_number = shared});
  pipeline_->process_native_item_change(buffered);
  pipeline_->process_native_item_change(held);
  flush();
  EXPECT_EQ(recorder_->texts, (Texts{"CHANGE y.txt", "DELETE x.txt top1"}));
}

TEST_F(TopDownBlockingDeleteFilterTest, AFlushIsAskedOneSecondAfterTheLastDeleteAndAtOnceAfterSixtySeconds) {
  change(deleted(state(kX, kRoot, "x.txt")));
  EXPECT_EQ(asked_flush(), std::optional<double>(501.0));
  now_ += 0.5;
  change(state(kY, kRoot, "y.txt"));
  EXPECT_EQ(asked_flush(), std::optional<double>(501.0)) << "a held change does not postpone the flush";
  // A delete every half second for 70 s: each postpones the flush by 1 s, until 60 s of holding.
  std::uint64_t inode = 100;
  // Steps of a half are exact in binary, so the times can be compared for equality. The loop sends
  // 119 deletes, from 501.0 to 560.0. The last one comes exactly 60 s after the first buffered
  // delete at 500.0 and still postpones the flush; the one at 560.5 is over the limit.
  while (now_ < 560.0) {
    now_ += 0.5;
    change(deleted(state(file_native_id(inode++), kRoot, "d")));
    ASSERT_EQ(asked_flush(), std::optional<double>(now_ + 1.0)) << now_;
  }
  EXPECT_EQ(exceeded_count(), 0U);
  now_ += 0.5;
  change(deleted(state(file_native_id(inode++), kRoot, "d")));
  EXPECT_EQ(asked_flush(), std::optional<double>(now_)) << "held for more than 60 s: flush now";
  EXPECT_EQ(exceeded_count(), 1U);

  scanner_has_work_ = true;
  flush();
  EXPECT_EQ(recorder_->texts, Texts{}) << "nothing while the scanner has work";
  EXPECT_TRUE(pipeline_->has_work());
  scanner_has_work_ = false;
  flush();
  // inode has reached 220, so 122 changes are expected: the delete of x.txt, the change of y.txt
  // and 120 numbered deletes.
  EXPECT_EQ(recorder_->texts.size(), 2U + (inode - 100)) << "everything leaves";
  EXPECT_EQ(recorder_->texts[1], "CHANGE y.txt");
  EXPECT_FALSE(pipeline_->has_work());
  EXPECT_EQ(asked_flush(), std::nullopt);
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

// The delete's item reappears: the buffer empties, so the held changes go on first, in their
// order, and none is stranded.
TEST_F(TopDownBlockingDeleteFilterTest, WhenTheBufferEmptiesTheHeldChangesLeaveBeforeTheNewChange) {
  change(deleted(state(kX, kRoot, "x.txt")));
  change(state(kY, kRoot, "y.txt"));
  change(state(file_native_id(32), kRoot, "z.txt"));
  EXPECT_TRUE(pipeline_->has_work());
  // The match is by native id, so the new name does not matter. The buffered delete is dropped
  // without reaching the recorder, and this call sends the held changes on without a flush.
  change(state(kX, kRoot, "x2.txt"));  // x is back under a new name
  EXPECT_EQ(recorder_->texts, (Texts{"CHANGE y.txt", "CHANGE z.txt", "CHANGE x2.txt"}));
  EXPECT_FALSE(pipeline_->has_work());
  EXPECT_EQ(asked_flush(), std::nullopt);
  finish();
  EXPECT_TRUE(tracker().holds_no_tracking_reference()) << "the dropped delete's tracking ended too";
}

TEST_F(TopDownBlockingDeleteFilterTest, HeldChangesAreWorkAndAnEchoOfABufferedDeleteIsRefused) {
  change(deleted(state(kX, kRoot, "x.txt")));
  change(state(kY, kRoot, "y.txt"));
  // A busy scanner keeps the flush from passing anything on, so both changes are still waiting for
  // the checks below.
  scanner_has_work_ = true;
  flush();
  EXPECT_TRUE(pipeline_->has_work());
  EXPECT_EQ(filter().held_change_count(), 1U);
  // A delete of x is waiting in the buffer, so news that x was created or modified contradicts it
  // and throws.
  EXPECT_THROW(pipeline_->notify_of_newly_created_native_state(state(kX, kRoot, "x.txt")), ValueError);
  EXPECT_THROW(pipeline_->notify_of_native_state_modification(NativeID(kX), NativeStateChanges{}), ValueError);
  // y is held but has no buffered delete, so the same notice is accepted; an exception here would
  // fail the test.
  filter().notify_of_native_state_modification(NativeID(kY), NativeStateChanges{});
}


// The drive mode's local pipeline as a whole: blocking delete filter, native event builder and the
// local sync event builder. A two-step save through a backup reaches the engine in the order it
// happened although its delete waited in the filter, and becomes one EDIT with nothing left over.
class DrivePipelineTest : public test_support::PipelineScenarioTest {
 protected:
  // The root gets item 1 and the document, kX, item 2. kY, the file that the save writes, gets
  // none, so the test can see it take over item 2.
  DrivePipelineTest() {
    sides_.add_local(kRoot, std::nullopt, "");
    for (const LocalNativeID& id : {kX, kY}) sides_.add_local(id, kRoot, "file");
    reset_tracker();
    mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{1}), NativeID(kRoot));
    mapper_.register_item_id_and_native_id_pair(ItemID(LocalItemID{2}), NativeID(kX));
    mapper_.update_item_id_generator(2);
    std::vector<FSFilterPipeline::StageFactory> stages;
    stages.push_back(TopDownBlockingDeleteFilter::factory(kLocal, {.clock = [this] { return now_; }}));
    stages.push_back(NativeEventBuilder::factory(kLocal));
    stages.push_back(LocalSyncEventBuilder::factory(kLocal, queue_, mapper_, EventFilterConfig{},
                                                    {.monotonic = [this] { return now_; }, .utc = {}}));
    pipeline_ = std::make_unique<FSFilterPipeline>([] { return false; }, stages);
  }
  // A change without an old state counts as a create. A delete therefore passes its last state as
  // the old one.
  void change(const NativeStatePtr& new_state, const NativeStatePtr& old_state) {
    auto item_change = std::make_shared<NativeItemChange>(
        new_state, NativeItemChange::Options{.old_native_state = old_state, .is_create = old_state == nullptr});
    tracker().start_tracking(item_change->tracking_number(), new_state->native_id(), kLocal);
    last_result_ = pipeline_->process_native_item_change(item_change);
  }
  // Flushes when the pipeline asks, as the monitor does, until nothing waits.
  void run_until_idle() {
    // The clock jumps to the asked time but never goes back. Ten rounds bound the loop, so a
    // pipeline that never empties fails the caller's has_work() check instead of hanging the test.
    for (int round = 0; round < 10 && pipeline_->has_work(); ++round) {
      if (auto due = last_result_.next_buffer_flush_seconds_count(); due && *due > now_) now_ = *due;
      last_result_ = pipeline_->flush_buffers();
    }
  }
  Texts texts() const {
    Texts out;
    for (const auto& event : queue_.events()) out.push_back(test_support::describe(*event));
    return out;
  }

  double now_ = 100.0;
  test_support::RecordingSyncEventQueue queue_;
  LocalNativeIDItemIDMapper mapper_;
  std::unique_ptr<FSFilterPipeline> pipeline_;
  EventFilterResult last_result_;
};

TEST_F(DrivePipelineTest, ASaveThroughABackupBecomesOneEditOfTheDocument) {
  const NativeStatePtr document = local_native_state(kX, kRoot, "report.docx");
  const NativeStatePtr backup = local_native_state(kX, kRoot, "report.docx.bak");
  const NativeStatePtr written = local_native_state(kY, kRoot, "report.tmp");
  const NativeStatePtr in_place = local_native_state(kY, kRoot, "report.docx");
  // As events: CREATE report.tmp, MOVE report.docx->report.docx.bak, MOVE report.tmp->report.docx,
  // DELETE report.docx.bak. kX is the old file on its way out, kY the new one that ends under the
  // document's name.
  change(written, nullptr);
  change(backup, document);
  change(in_place, written);
  change(deleted(backup), backup);
  run_until_idle();
  EXPECT_EQ(texts(), Texts{"EDIT report.docx"});
  EXPECT_FALSE(pipeline_->has_work());
  // The document's native id has changed from kX to kY while its item id is still 2.
  EXPECT_EQ(mapper_.item_id_for_native_id(NativeID(kY)), std::optional<ItemID>(ItemID(LocalItemID{2})))
      << "the document keeps its item";
  std::set<const SyncEvent*> finished;
  test_support::finish_recorded_events(queue_, finished, kLocal);
  EXPECT_TRUE(tracker().holds_no_tracking_reference());
}

}  // namespace
}  // namespace quarn
