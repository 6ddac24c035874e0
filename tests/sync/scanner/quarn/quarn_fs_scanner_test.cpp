/*
 * Drives the cloud scanner's item walk with scripted sources and checks what comes out, one pull
 * at a time. Each test builds a scanner through make(), queues items, echo backs or scan requests,
 * then calls get_next_scanned_item() and looks at the returned item and at the state left behind.
 * TestScanner replaces the scan starts with recording, so no listing runs, and the stream is built
 * around null collaborators. The scanner works on lock items owned by the fixture's
 * database-backed store, so it has to be destroyed before the database is closed.
 */
#include "sync/scanner/quarn/quarn_fs_scanner.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_utils/errors.h"
#include "support/db_test_support.h"
#include "support/quarn_native_state_samples.h"
#include "support/recording_app_metric_sink.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/monitor/fs_monitor.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using test_support::cloud_file_id;
using test_support::cloud_folder_id;
using test_support::cloud_item;
using test_support::cloud_state;

constexpr const char* kCloud = "quarn_3";

// A listing stand-in: active while told so, hands out its items, then nothing.
class ScriptedSource final : public DataSource {
 public:
  Result get_next_scanned_item() override {
    // Counts empty answers too, so a test can tell a source that was asked and had nothing from
    // one that was skipped.
    ++asked;
    if (items.empty()) return none();
    auto next = items.front();
    items.pop_front();
    return item(next);
  }
  bool is_active() const override { return active; }
  std::deque<QuarnScannedItemPtr> items;
  // An empty source that is still active holds back the sources behind it; clearing this flag lets
  // the walk move past it.
  bool active = true;
  int asked = 0;
};

// Records scan requests instead of running them, and opens the hold and release steps to the
// tests.
class TestScanner final : public QuarnFSScanner {
 public:
  using QuarnFSScanner::QuarnFSScanner;
  // Disconnecting here, while the object is still a TestScanner, lets virtual calls made on the
  // way reach the overrides below; in the base destructor they no longer would.
  ~TestScanner() override { disconnect(); }
  void initiate_scan(std::string_view reason) override { scans.emplace_back(reason); }
  void initiate_scan_for_control_event(std::string_view reason) override {
    control_scans.emplace_back(reason);
    // Kept so that a test can prove which thread carried out the request, not just that it
    // happened.
    control_scan_thread = std::this_thread::get_id();
  }
  // Hold and release both derive the key from the native id, so two different items with the same
  // id meet in the same slot.
  void hold(const QuarnScannedItemPtr& item) {
    hold_scanned_item_for_pending_change_completion(item_key(item->native_id()), item);
  }
  void release(const QuarnScannedItemPtr& item) {
    release_scanned_items_waiting_for_change_completion({item_key(item->native_id())});
  }
  std::vector<std::string> scans;
  std::vector<std::string> control_scans;
  std::thread::id control_scan_thread;
};

class QuarnFSScannerTest : public test_support::DBTest {
 protected:
  QuarnFSScannerTest() : store_(path("monitor_state.db"), std::make_shared<QuarnNativeStateTableCodec>()) {}
  // The scanner goes first because it was given the store's lock items and a shadow lookup that
  // captures this fixture; only then is the database closed.
  ~QuarnFSScannerTest() override {
    scanner_.reset();
    QuarnMonitorStateDBModel::close();
  }

  // The returned reference is valid until the next make() or scanner_.reset(). The new scanner is
  // constructed before the assignment destroys the old one, so tests that call this repeatedly
  // reset scanner_ first to keep two from overlapping. Passing nullopt as position stands for a
  // start with no stored feed position.
  TestScanner& make(std::deque<QuarnScannedItemPtr> initial = {}, PendingEchobackModifications echoes = {},
                    std::optional<std::string> position = std::string("p0")) {
    stream_ = std::make_shared<QuarnOlvecStream>(nullptr, std::move(position), nullptr);
    scanner_ = std::make_unique<TestScanner>(QuarnFSScannerArguments{
        .scanner_name = "TestScanner",
        .adapter_id = kCloud,
        .executor_activity = activity_,
        .root_item_id = ItemID(cloud_folder_id("0")),
        .status_changed_callback = [] {},
        .monitor_execution_event = monitor_event_,
        .stream = stream_,
        .initial_scanned_items = std::move(initial),
        .pending_echoback_modifications = std::move(echoes),
        .sequence_ids = {},
        .lock_items = store_.quarn_lock_items(),
        .shadow = [this](const NativeID& id) -> NativeStatePtr {
          // An id that was never put into shadow_ gives null, which is how a test presents an item
          // the shadow does not know.
          const auto found = shadow_.find(std::get<QuarnNativeID>(id));
          return found == shadow_.end() ? nullptr : found->second;
        },
    });
    return *scanner_;
  }
  // Maps a null item to a printable text, so a missing item fails the comparison with a readable
  // message instead of being dereferenced.
  static std::string name_of(const ScannedItemPtr& item) { return item ? item->native_state()->name() : "<none>"; }

  QuarnMonitorStateStore store_;
  ExecutorActivity activity_{kCloud};
  Multievent monitor_event_;
  std::shared_ptr<QuarnOlvecStream> stream_;
  std::unordered_map<QuarnNativeID, NativeStatePtr> shadow_;
  std::unique_ptr<TestScanner> scanner_;
};

// The expected order is failure recovery, initial items, listing, then released items, although
// they are queued here in a different order.
TEST_F(QuarnFSScannerTest, SourcesAreAskedInOrderAndAnEmptyAnswerEndsTheWalk) {
  // With a shadow state present, recovery of this id yields two items: first a delete, then the
  // stored state again.
  shadow_[cloud_file_id("r")] = cloud_state(cloud_file_id("r"), "recovered.txt");
  auto& scanner = make({cloud_item(cloud_file_id("i1"), 1, "initial-1"), cloud_item(cloud_file_id("i2"), 2, "initial-2")});
  auto listing = std::make_unique<ScriptedSource>();
  ScriptedSource& scan_buffer = *listing;
  scan_buffer.items = {cloud_item(cloud_file_id("s1"), 3, "listed")};
  scanner.set_scan_buffer_data_source(std::move(listing));
  const auto released = cloud_item(cloud_file_id("p1"), 4, "released");
  scanner.hold(released);
  scanner.release(released);
  scanner.start_palisor_change_failure_recovery(cloud_file_id("r"));
  scanner.start_palisor_change_failure_recovery(cloud_file_id("gone"));  // not in the shadow: nothing

  const auto deleted = scanner.get_next_scanned_item(5.0);
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->native_state()->deleted());
  const auto restored = scanner.get_next_scanned_item(5.0);
  EXPECT_EQ(*restored->native_state(), *shadow_[cloud_file_id("r")]);
  // Neither recovery item comes from the feed; both carry sequence id 0.
  for (const auto& item : {deleted, restored}) {
    EXPECT_EQ(std::static_pointer_cast<const QuarnScannedItem>(item)->sequence_id(), 0);
  }
  // The recovery of the unknown item answers nothing, which ends this walk.
  EXPECT_EQ(scanner.get_next_scanned_item(5.0), nullptr);
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(5.0)), "initial-1");
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(5.0)), "initial-2");
  // One pull covers two sources here: the initial items turn out to be empty and are dropped, and
  // the same call goes on to the listing.
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(5.0)), "listed");  // the initial items were exhausted
  EXPECT_FALSE(scanner.has_data_source(QuarnDataSourceKey::INITIAL_ITEMS));
  // The listing has nothing for now: the released item waits.
  EXPECT_EQ(scanner.get_next_scanned_item(5.0), nullptr);
  // A null answer does not mean the scanner is idle: the released item is still queued behind the
  // active listing.
  EXPECT_TRUE(scanner.has_work());
  scan_buffer.active = false;
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(5.0)), "released");
  EXPECT_EQ(scanner.get_next_scanned_item(5.0), nullptr);
  // The first request returned "listed" and the second found nothing; once inactive, the listing
  // was not asked again, so the count stays at 2.
  EXPECT_EQ(scan_buffer.asked, 2);
}

// The held copy has sequence id 8 and the initial item 9, under one id. Handing out the newer one
// must also discard the held one, or the older state would follow later; has_work() being false
// shows nothing is left.
TEST_F(QuarnFSScannerTest, AnItemHandedOutReplacesItsHoldAndReleasedCopy) {
  const auto id = cloud_file_id("h");
  auto& scanner = make({cloud_item(id, 9, "fresh")});
  scanner.hold(cloud_item(id, 8, "held"));
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(std::nullopt)), "fresh");
  EXPECT_FALSE(scanner.has_work());
}

TEST_F(QuarnFSScannerTest, EchoBacksAreLaidOverItemsThatAreNotNewer) {
  const auto id = cloud_file_id("e");
  struct Queued {
    std::int64_t sequence_id;
    std::string name;
  };
  struct Case {
    const char* name;
    std::vector<Queued> queued;
    std::optional<std::int64_t> item_sequence_id;
    bool deleted_item;
    std::string expected_name;
    // Sequence ids of the echoes expected to stay queued; the check compares whether any remain.
    std::vector<std::int64_t> left;
  };
  // Take the item with id 6 and echoes 3, 6 and 9: 3 and 6 are used up, 9 is newer and stays, and
  // its name wins. Without an item sequence id nothing can be ordered, so both echoes apply in
  // queue order and both stay. A delete clears the queue even though echo 7 is newer than item 5.
  const std::vector<Case> cases = {
      {"a newer echo applies and stays", {{7, "mine"}}, 5, false, "mine", {7}},
      {"an echo of the same sequence id applies and goes", {{7, "mine"}}, 7, false, "mine", {}},
      {"an older echo is not applied and goes", {{3, "mine"}}, 5, false, "feed", {}},
      {"only the front up to the item goes", {{3, "old"}, {6, "six"}, {9, "nine"}}, 6, false, "nine", {9}},
      {"an item without a sequence id gets every echo and removes none", {{3, "old"}, {6, "six"}}, std::nullopt, false,
       "six", {3, 6}},
      {"a delete drops the queue", {{7, "mine"}}, 5, true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scanner_.reset();
    const auto feed_item =
        c.deleted_item
            ? std::make_shared<const QuarnScannedItem>(ScannedItemType::DELETED_STATE, id, nullptr, c.item_sequence_id)
            : cloud_item(id, c.item_sequence_id, "feed");
    auto& scanner = make({feed_item});
    for (const Queued& q : c.queued) {
      NativeStateChanges fields;
      fields.name = q.name;
      scanner.register_echoback_modification(id, q.sequence_id, fields);
    }
    const auto out = scanner.get_next_scanned_item(1.0);
    ASSERT_TRUE(out);
    if (!c.deleted_item) {
      EXPECT_EQ(out->native_state()->name(), c.expected_name);
      // The overlay changes fields only: an item with id 5 renamed by echo 7 still reports 5.
      EXPECT_EQ(std::static_pointer_cast<const QuarnScannedItem>(out)->sequence_id(), c.item_sequence_id);
    }
    EXPECT_EQ(scanner.items_with_pending_echoback_modifications().contains(id), !c.left.empty());
  }
}

// Echo 7 covers the item with id 5 and stays because it is newer; the item with id 7 gets it as
// well and uses it up, which leaves the map empty.
TEST_F(QuarnFSScannerTest, EchoBacksStoredAtThePreviousRunAreLaidOverTheFirstItems) {
  const auto id = cloud_file_id("e");
  NativeStateChanges fields;
  fields.name = std::string("mine");
  PendingEchobackModifications stored;
  stored[id].emplace_back(7, fields);
  auto& scanner = make({cloud_item(id, 5, "old"), cloud_item(id, 7, "echo")}, stored);
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(1.0)), "mine");
  EXPECT_EQ(name_of(scanner.get_next_scanned_item(1.0)), "mine");
  EXPECT_TRUE(scanner.items_with_pending_echoback_modifications().empty());
}

TEST_F(QuarnFSScannerTest, AnEchoBackNeedsItsThreeParts) {
  auto& scanner = make();
  NativeStateChanges fields;
  EXPECT_THROW(scanner.register_echoback_modification(std::nullopt, 1, fields), ValueError);
  EXPECT_THROW(scanner.register_echoback_modification(cloud_file_id("a"), std::nullopt, fields), ValueError);
  EXPECT_THROW(scanner.register_echoback_modification(cloud_file_id("a"), 1, std::nullopt), ValueError);
  // A create has no fields to lay over; what it leaves behind is the sequence id, 12 here, known
  // for the new item.
  scanner.register_echoback_create(cloud_file_id("a"), 12);
  EXPECT_EQ(scanner.sequence_ids().get(cloud_file_id("a")), 12);
}

TEST_F(QuarnFSScannerTest, WhileItemsAreHeldTheFeedWaitsAtMostTheConfiguredMaximum) {
  struct Case {
    bool held;
    std::optional<double> monitor_timeout;
    std::optional<double> expected;
  };
  // With an item held, the wait is the smaller of the monitor's timeout and 2.0: 30.0 becomes 2.0,
  // 1.5 stays, and no timeout at all also becomes 2.0. With nothing held, the monitor's value
  // passes through unchanged.
  for (const Case& c : std::vector<Case>{{true, 30.0, 2.0}, {true, std::nullopt, 2.0}, {true, 1.5, 1.5},
                                         {false, 30.0, 30.0}, {false, std::nullopt, std::nullopt}}) {
    scanner_.reset();
    auto& scanner = make();
    if (c.held) scanner.hold(cloud_item(cloud_file_id("h"), 1));
    // Called for its side effect: the pull is what sets the timeout read below.
    scanner.get_next_scanned_item(c.monitor_timeout);
    EXPECT_EQ(scanner.blocking_timeout(), c.expected) << c.held << " " << c.monitor_timeout.value_or(-1);
    EXPECT_EQ(scanner.delegate().timeout(), c.expected);
  }
}

TEST_F(QuarnFSScannerTest, StartingWithAStoredPositionAvoidsTheFullScan) {
  auto sink = std::make_shared<test_support::RecordingAppMetricSink>();
  // Installed before start(), because the metric is emitted during that call.
  set_app_metric_sink(sink);
  auto& with_position = make({}, {}, std::string("p9"));
  with_position.start();
  EXPECT_TRUE(with_position.scans.empty());
  EXPECT_TRUE(with_position.is_busy());
  ASSERT_EQ(sink->metrics().size(), 1u);
  EXPECT_EQ(sink->metrics()[0].metric_type, "FULL_SCAN_AVOIDED");
  EXPECT_EQ(sink->metrics()[0].extra_tags.at("full_scan_reason"), "Startup");

  scanner_.reset();
  auto& without = make({}, {}, std::nullopt);
  without.start();
  EXPECT_EQ(without.scans, std::vector<std::string>{"Startup"});
  // Removes the sink again so that later tests do not report into this one's recorder.
  set_app_metric_sink(nullptr);
}

TEST_F(QuarnFSScannerTest, AControlEventListingStartsOnTheMonitorThread) {
  auto& scanner = make();
  // Cleared first, so that finding the event set afterwards proves the request woke the monitor.
  monitor_event_.clear(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT));
  std::thread control([&] { scanner.delegate().initiate_scan_for_control_event("GATControlEvent"); });
  // Joining before the checks means the recorded vectors are not read while the other thread runs.
  control.join();
  EXPECT_TRUE(scanner.control_scans.empty());
  EXPECT_TRUE(monitor_event_.is_set());  // the monitor thread is woken
  // The request was only noted on the control thread; the next pull carries it out on the calling
  // thread.
  scanner.get_next_scanned_item(1.0);
  EXPECT_EQ(scanner.control_scans, std::vector<std::string>{"GATControlEvent"});
  EXPECT_EQ(scanner.control_scan_thread, std::this_thread::get_id());
  // A second pull shows that the request was consumed and does not start another listing.
  scanner.get_next_scanned_item(1.0);
  EXPECT_EQ(scanner.control_scans.size(), 1u);
}

}  // namespace
}  // namespace quarn
