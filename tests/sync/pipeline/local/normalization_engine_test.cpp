/*
 * Tests the queue in which native events wait to be joined into simpler ones and then leave in
 * order. A pushed event gets a uid and meets the normalizers, which may hold it while the rest of
 * a pattern is awaited, or replace a finished pattern by one event. Pulling takes events from the
 * head until it meets one whose hold has not ended. ManagedQueue, which keeps the order and an
 * index by type and location, is also tested alone. The fixture's clock stands still unless a test
 * moves it.
 */
#include "sync/pipeline/local/normalization_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "local_pipeline_support.h"
#include "sync/pipeline/local/atomic_save_normalizers.h"
#include "sync/pipeline/local/base_normalizer.h"

namespace quarn {
namespace {

using test_support::create_event;
using test_support::delete_event;
using test_support::edit_event;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;
using test_support::move_event;

const LocalNativeID kDocs = folder_native_id(2);

// The inode makes the native id, so two states with one inode are the same file whatever their
// names.
NativeStatePtr file(std::uint64_t inode, const std::string& name) {
  return local_native_state(file_native_id(inode), kDocs, name);
}

// Holds every create for its hold duration and rewrites nothing.
class HoldCreates final : public CollapseNormalizer {
 public:
  static constexpr std::string_view kName = "HoldCreates";
  // The second matcher accepts nothing, so the pattern is never completed: a create just waits out
  // its hold, and the replacement function is never needed.
  explicit HoldCreates(double hold)
      : CollapseNormalizer({_match_create_event, [](const NativeEvent&) { return false; }}, {},
                           [](const std::vector<PayloadWrapper*>&) { return Replacement{}; }, hold) {}
  std::string_view key() const override { return kName; }
};

class NormalizationEngineTest : public ::testing::Test {
 protected:
  NormalizationEngineTest() { tracking_number::configure(8); }

  std::vector<NativeEventPtr> pull() {
    std::vector<NativeEventPtr> events;
    for (auto& [uid, event] : engine_.pull_available()) events.push_back(event);
    return events;
  }
  void add_atomic_save_rules() {
    for (auto& normalizer : make_atomic_save_normalizers(3.0)) engine_.add_normalizer(std::move(normalizer));
  }

  double now_ = 50.0;
  // Members are built in declaration order, so the clock value and the uid generator exist before
  // the engine that is given them.
  SequenceIDGenerator uids_;
  NormalizationEngine engine_{uids_, [this] { return now_; }};
};

TEST_F(NormalizationEngineTest, WithoutNormalizersAnEventIsAvailableAtOnce) {
  EXPECT_EQ(engine_.time_till_nearest_hold(), std::nullopt) << "empty";
  const NativeEventPtr created = create_event(file(10, "a"));
  engine_.push(created);
  // No value means the engine is empty; 0.0 means that something waits and can be pulled now.
  EXPECT_EQ(engine_.time_till_nearest_hold(), std::optional<double>(0.0)) << "waiting without a hold";
  EXPECT_EQ(pull(), std::vector<NativeEventPtr>{created});
  EXPECT_EQ(engine_.payload_count(), 0U);
}

TEST_F(NormalizationEngineTest, AHeldHeadKeepsTheUnheldEventsBehindIt) {
  engine_.add_normalizer(std::make_unique<HoldCreates>(3.0));
  const NativeEventPtr created = create_event(file(10, "a"));
  const NativeEventPtr edited = edit_event(file(11, "b"), file(11, "b"));
  engine_.push(created);
  engine_.push(edited);
  // The result is a time on the clock, not a span: a push at 50.0 with a hold of 3.0 gives 53.0.
  EXPECT_EQ(engine_.time_till_nearest_hold(), std::optional<double>(53.0));
  now_ = 52.9;
  EXPECT_TRUE(pull().empty()) << "the edit waits behind the held create";
  // The hold's end is inclusive: at exactly 53.0 the create is free, and the edit follows it.
  now_ = 53.0;
  EXPECT_EQ(pull(), (std::vector<NativeEventPtr>{created, edited}));
  EXPECT_EQ(engine_.time_till_nearest_hold(), std::nullopt);
}

TEST_F(NormalizationEngineTest, AReplacementTakesTheReplacedPlaceWithoutHolds) {
  add_atomic_save_rules();
  const NativeEventPtr before = edit_event(file(20, "x"), file(20, "x"));
  const NativeEventPtr deleted = delete_event(file(10, "report"));
  engine_.push(before);
  engine_.push(deleted);
  // The uids are 1 for the edit, 2 for the delete and 3 for this create. This push completes a
  // delete and create of one name, which become an EDIT from inode 10 to inode 11.
  engine_.push(create_event(file(11, "report")));
  ASSERT_EQ(engine_.payload_count(), 2U) << "the delete is gone, the create replaced";
  const auto [head, head_uid] = engine_.peak_at_head();
  EXPECT_EQ(head, before);
  const PayloadWrapper& edit = engine_.queue().item_at(1);
  EXPECT_EQ(edit.payload()->event_type(), SyncEventType::EDIT);
  EXPECT_EQ(edit.uid(), 3) << "the uid of the create it replaced";
  EXPECT_EQ(edit.hold_until_time(), 0.0);
  const auto pulled = pull();
  ASSERT_EQ(pulled.size(), 2U) << "nothing holds either";
  EXPECT_EQ(pulled[1]->old_native_state()->native_id(), NativeID(file_native_id(10)));
  EXPECT_EQ(pulled[1]->new_native_state()->native_id(), NativeID(file_native_id(11)));
}

TEST_F(NormalizationEngineTest, UpdatePayloadsDropsReplacesAndKeeps) {
  add_atomic_save_rules();
  const NativeEventPtr a = create_event(file(10, "a"));
  const NativeEventPtr b = create_event(file(11, "b"));
  const NativeEventPtr c = create_event(file(12, "c"));
  for (const auto& event : {a, b, c}) engine_.push(event);
  const NativeEventPtr b2 = create_event(file(13, "b"));
  // An update is a payload and a keep flag: false drops the event, true with a payload replaces
  // it, and true with null leaves it as it was, hold included.
  engine_.update_payloads([&](const NativeEventPtr& event) -> NormalizationEngine::PayloadUpdate {
    if (event == a) return {nullptr, false};
    if (event == b) return {b2, true};
    return {nullptr, true};
  });
  ASSERT_EQ(engine_.payload_count(), 2U);
  EXPECT_EQ(engine_.queue().item_at(0).payload(), b2);
  EXPECT_EQ(engine_.queue().item_at(0).hold_until_time(), 0.0) << "a replaced payload loses its holds";
  EXPECT_EQ(engine_.queue().item_at(1).payload(), c);
  // The index must follow the queue: the entry for a is gone, and b2 is found under uid 2, that of
  // the event it replaced.
  EXPECT_EQ(engine_.queue().get_items_by_type_and_new_location(SyncEventType::CREATE, NativeID(kDocs), "a").size(), 0U);
  EXPECT_EQ(engine_.queue().get_items_by_type_and_new_location(SyncEventType::CREATE, NativeID(kDocs), "b"),
            ManagedQueue::UidList{2});
  EXPECT_EQ(pull(), std::vector<NativeEventPtr>{b2}) << "the unheld head leaves, the held one stays";

  engine_.update_payloads([](const NativeEventPtr&) { return NormalizationEngine::PayloadUpdate{nullptr, false}; });
  EXPECT_EQ(engine_.payload_count(), 0U);
  EXPECT_EQ(engine_.queue().index_entry_count(), 0U) << "both indexes are empty";
}

TEST_F(NormalizationEngineTest, FolderEventsAreNeverIndexed) {
  add_atomic_save_rules();
  const NativeStatePtr folder = local_native_state(folder_native_id(30), kDocs, "F");
  // For files, this delete and create of one name would collapse into an EDIT.
  engine_.push(delete_event(folder));
  engine_.push(create_event(local_native_state(folder_native_id(31), kDocs, "F")));
  EXPECT_EQ(engine_.queue().index_entry_count(), 0U);
  EXPECT_EQ(pull().size(), 2U) << "neither held nor collapsed";
}

TEST_F(NormalizationEngineTest, AQueueStaysInOrderThroughManyRemovalsAndPops) {
  ManagedQueue queue;
  for (std::int64_t uid = 1; uid <= 300; ++uid) queue.append(create_event(file(1000 + uid, std::to_string(uid))), uid);
  std::vector<std::int64_t> odd;
  for (std::int64_t uid = 1; uid <= 300; uid += 2) odd.push_back(uid);
  queue.remove(odd);  // compacts
  EXPECT_EQ(queue.count(), 150U);
  // With the odd uids gone, 2, 4, 6, 8 and 10 lead the queue, so uid 10 is at position 4.
  EXPECT_EQ(queue.find(10).first, 4U);
  EXPECT_THROW(queue.find(11), IndexError);
  // Uid 4 is present and 11 is not, so a removal must find every uid before it takes out the
  // first.
  EXPECT_THROW(queue.remove({4, 11}), IndexError);
  EXPECT_EQ(queue.count(), 150U) << "a bad uid removes nothing";
  std::vector<std::int64_t> popped;
  while (!queue.empty()) popped.push_back(queue.pop()->uid());
  ASSERT_EQ(popped.size(), 150U);
  // Position k held uid 2k + 2: from 2 at k = 0 to 300 at k = 149.
  for (std::size_t k = 0; k < popped.size(); ++k) EXPECT_EQ(popped[k], static_cast<std::int64_t>(2 * k + 2));
  EXPECT_EQ(queue.index_entry_count(), 0U);
  EXPECT_THROW(queue.pop(), IndexError);
}

TEST_F(NormalizationEngineTest, MisuseIsRefused) {
  engine_.add_normalizer(std::make_unique<AtomicSaveDeleteCreate>(3.0));
  // Normalizers are told apart by key(), so a second object of the same class is refused.
  EXPECT_THROW(engine_.add_normalizer(std::make_unique<AtomicSaveDeleteCreate>(3.0)), KeyError);
  auto normalizer = std::make_unique<AtomicSaveCreateDeleteMove>(3.0);
  ManagedQueue queue;
  normalizer->set_queue(queue, [] { return 0.0; });
  // A normalizer is bound once; binding it again is refused even with the same queue.
  EXPECT_THROW(normalizer->set_queue(queue, [] { return 0.0; }), ValueError);
  struct Named final : CollapseNormalizer {
    using CollapseNormalizer::CollapseNormalizer;
    std::string_view key() const override { return "Named"; }
  };
  // A pattern of a single matcher with a hold of zero is refused in the constructor, before any
  // queue is involved.
  EXPECT_THROW(Named({CollapseNormalizer::_match_create_event}, {},
                                  [](const std::vector<PayloadWrapper*>&) { return CollapseNormalizer::Replacement{}; },
                                  0.0),
               ValueError);
  EXPECT_THROW(queue.replace(99, create_event(file(1, "a"))), IndexError);
}

// Each normalizer names itself: its key, its metric type, its log name.
TEST_F(NormalizationEngineTest, NormalizersAreNamedByTheirOwnClassNames) {
  const auto normalizers = make_atomic_save_normalizers(3.0);
  std::vector<std::string_view> keys;
  for (const auto& normalizer : normalizers) keys.push_back(normalizer->key());
  // The whole list is compared, so the order in which the rules are returned is fixed as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"AtomicSaveDeleteCreate", "AtomicSaveCreateMoveMoveDelete",
                                                 "AtomicSaveCreateDeleteMove", "AtomicSaveDeleteCreateMove",
                                                 "AtomicSaveMoveCreateDelete", "AtomicSaveMoveCreateMoveDelete"}));
}

TEST_F(NormalizationEngineTest, AMatchIsCountedWithTheSaveDurationAndTheExtension) {
  auto metrics = std::make_shared<test_support::RecordingAppMetricSink>();
  set_app_metric_sink(metrics);
  add_atomic_save_rules();
  // The move comes at 50.0, the create at 51.5 and the delete at 52.0, which gives the 2.0 s
  // below. Nothing is pulled: the match is found and its metric sent within the last push.
  engine_.push(move_event(file(10, "Report.DOCX"), file(10, "Report.DOCX.bak")));
  now_ += 1.5;
  engine_.push(create_event(file(11, "Report.DOCX")));
  now_ += 0.5;
  engine_.push(delete_event(file(10, "Report.DOCX.bak")));
  // The sink is taken off before the first ASSERT, which would leave the test early and keep it
  // installed.
  set_app_metric_sink(nullptr);
  const std::vector<AppMetric> recorded = metrics->metrics();
  ASSERT_EQ(recorded.size(), 1U);
  const AppMetric& metric = recorded.front();
  EXPECT_EQ(metric.metric_type, "SYNC_ATOMIC_SAVE");
  EXPECT_EQ(metric.module, "base_normalizer");
  EXPECT_EQ(metric.key_values.at("atomic_save_type"), "AtomicSaveMoveCreateDelete");
  EXPECT_DOUBLE_EQ(metric.key_values.at("activity_time").get<double>(), 2.0) << "from the first event of the save";
  // The extension is the document's, not that of the .bak file, and is lower-cased from DOCX.
  EXPECT_EQ(metric.key_values.at("item_extension"), "docx");
}

}  // namespace
}  // namespace quarn
