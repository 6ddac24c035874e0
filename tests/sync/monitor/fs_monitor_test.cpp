/*
 * Runs a monitor on its own thread between a scripted scanner, a fake clock and a two-stage
 * recording pipeline, so that a round's effects can be counted exactly. A test pushes an item or a
 * throwing step into the scanner; the monitor's thread takes it, compares it with the shadow and
 * sends a resulting change through the first stage to the last, and both log it. The test waits
 * until the scanner blocks with nothing left to give, or polls a locked count, and then reads the
 * logs. Simulated time moves inside the scanner's bounded waits, so flush timing needs no real
 * sleeping.
 */
#include "sync/monitor/fs_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "platform/item_does_not_exist.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_thread.h"
#include "sync/monitor/monitor_status.h"
#include "sync/pipeline/change_tracking.h"
#include "support/db_test_support.h"
#include "support/last_sync_store_samples.h"
#include "support/item_status_sides.h"
#include "support/native_state_samples.h"
#include "support/notification_recorder.h"
#include "support/recording_sync_event_queue.h"
#include "support/thread_test_utils.h"
#include "util/pausable_disposable_queue.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::kLocal;
using test_support::kQuarn;

// Seconds that pass only when the scanner says so: a bounded wait of the monitor "sleeps" by moving
// the clock on. Starts well above 0, which the flush times read as "now".
class FakeClock {
 public:
  double now() const { return now_.load(); }
  // The load and the store are two steps, so this relies on a single advancing thread: the one
  // that asks the scanner for items. Test threads just read the clock.
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_{1000.0};
};

// A scanner that hands out a script of items (or raises), then the released items, and otherwise
// waits: a bounded wait passes at once on the fake clock until the clock reaches `clock_limit`;
// beyond it, and for an unbounded wait, it blocks until the script grows, `return_immediately` or
// `stop`.
class ScriptedScanner final : public FSScanner {
 public:
  using Step = std::function<ScannedItemPtr()>;

  ScriptedScanner(ExecutorActivityView& activity, StatusChangedCallback callback, FakeClock& clock)
      : FSScanner("ScriptedScanner", kLocal, activity, ItemID(LocalItemID{0}), std::move(callback)), clock_(clock) {}
  // Disconnecting here happens while the members below still exist; by the time the base
  // destructor runs they are gone.
  ~ScriptedScanner() override { disconnect(); }

  void start() override { started_ = true; }
  // The order of the checks matters: items released from being held come first, then the script,
  // then a pending wake, then a simulated timeout, and last the real block. A null result means a
  // round without an item, which gives the monitor the chance to flush or to look at its gate.
  ScannedItemPtr get_next_scanned_item(std::optional<double> timeout) override {
    std::unique_lock lock(mutex_);
    // Counted once per call and not once per pass of the loop, so a call that blocks and later
    // hands out an item adds one call and one timeout.
    ++calls_;
    timeouts_.push_back(timeout);
    while (true) {
      if (ScannedItemPtr released = held_items().next()) return released;
      if (!script_.empty()) {
        // The step leaves the script before it runs, so one that throws is not repeated at the
        // next call. Running it without the lock lets a test push or count meanwhile.
        Step step = std::move(script_.front());
        script_.pop_front();
        lock.unlock();
        return step();
      }
      // The wake is latched, so one that comes while the monitor is busy elsewhere still ends the
      // next call that finds no item. It is used up once, and scripted items go before it.
      if (wake_) {
        wake_ = false;
        return nullptr;
      }
      // With the clock at 1000, a limit of 1010 and a timeout of 3.0, the clock moves to 1003.001
      // and the call returns null without sleeping. Once the clock is at or past the limit, even a
      // bounded wait falls through to the real block, which gives the test a fixed end point.
      if (timeout && clock_.now() < clock_limit_ && calls_ < kCallCap) {
        clock_.advance(*timeout + kOvershoot);  // a timed wait always ends a little late
        return nullptr;
      }
      // Set under the lock just before the wait gives the lock up, so a test that sees it knows
      // that the monitor's thread has finished its earlier round and is parked here.
      idle_ = true;
      changed_.notify_all();
      changed_.wait(lock);
    }
  }
  // Clearing the idle mark together with the wake keeps a following wait_until_blocked from
  // returning on the block that is just being ended.
  void return_immediately() override {
    std::lock_guard lock(mutex_);
    wake_ = true;
    idle_ = false;
    changed_.notify_all();
  }

  void push(ScannedItemPtr item) {
    push_step([item] { return item; });
  }
  // The script grows and the idle mark is cleared under one lock. Otherwise push followed by
  // wait_until_blocked could succeed on the old mark, before the new item was taken.
  void push_step(Step step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
    idle_ = false;
    changed_.notify_all();
  }
  // Waits until the monitor asked for an item with nothing left to give: everything before has been
  // processed.
  bool wait_until_blocked() {
    // The 20 seconds are real time, not fake clock time; running into them gives false, which
    // callers turn into a test failure.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return idle_; });
  }
  // This does not wake a blocked call; the new limit counts when the loop next makes its checks.
  // The tests set it before they push the item that leads to a bounded wait.
  void set_clock_limit(double limit) {
    std::lock_guard lock(mutex_);
    clock_limit_ = limit;
  }
  void busy(bool busy) { busy ? enter_busy_state() : enter_idle_state(); }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::optional<double>> timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  bool started() const { return started_; }

 private:
  static constexpr int kCallCap = 5000;  // a spinning loop stops here instead of running for ever
  static constexpr double kOvershoot = 0.001;
  FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> script_;
  bool wake_ = false;
  int calls_ = 0;
  bool idle_ = false;  // blocked with nothing to give, and nothing pushed or woken since
  // Zero lies below the clock's start of 1000, so bounded waits block for real until a test raises
  // the limit.
  double clock_limit_ = 0;
  std::vector<std::optional<double>> timeouts_;
  std::atomic<bool> started_ = false;
};

// What every stage of the recording pipeline saw. The monitor's thread writes it; a test thread
// that waits for it reads the counts through `mutex`, which orders its later plain reads after the
// writes it waited for.
struct StageLog {
  std::vector<NativeItemChangePtr> changes;
  std::vector<NativeStatePtr> created;
  std::vector<NativeID> modified;
  int flushes = 0;
  mutable std::mutex mutex;

  std::size_t change_count() const {
    std::lock_guard lock(mutex);
    return changes.size();
  }
};

// A stage that records what reaches it and passes changes on. As `holder`, it keeps a deleted
// state back until the earlier stages have no work, asking for a flush now meanwhile; with
// `never_releases` it keeps it for ever; with `flush_after` it asks for a flush that many seconds
// after every change.
class RecordingStage final : public FilterStage {
 public:
  struct Options {
    bool holder = false;
    bool never_releases = false;
    std::optional<double> flush_after;
    // A change to this name raises what `raise` raises (while taking the change, or while a flush
    // releases it when the stage is a holder).
    std::optional<std::string> fails_on_name;
    std::function<void()> raise = [] { throw ValueError("this stage cannot take the item"); };
  };

  RecordingStage(StageLog& log, Options options, FakeClock& clock, FilterStage* next, PreviousStagesHaveWork previous)
      : FilterStage(next, std::move(previous)), log_(log), options_(options), clock_(clock) {}
  std::string_view class_name() const override { return "RecordingStage"; }

  // The change is logged before it can be held or raise, so the log counts what reached the stage
  // and not what left it. The lock covers the logging alone, so neither the next stage nor a
  // raising callback runs under it.
  EventFilterResult process_native_item_change(const NativeItemChangePtr& change) override {
    {
      std::lock_guard lock(log_.mutex);
      log_.changes.push_back(change);
    }
    // A holder also keeps a change with the failing name, which moves the failure from this call
    // into the later flush.
    if (options_.holder && (change->new_native_state()->deleted() || fails_on(*change))) {
      held_.push_back(change);
      set_has_work(true);
      // The current clock reading as flush time asks for a flush as soon as the monitor allows
      // one.
      return EventFilterResult(clock_.now());
    }
    if (fails_on(*change)) options_.raise();
    EventFilterResult result = pass_on(change);
    if (options_.flush_after) result.update(clock_.now() + *options_.flush_after);
    return result;
  }
  void notify_of_newly_created_native_state(const NativeStatePtr& state) override {
    std::lock_guard lock(log_.mutex);
    log_.created.push_back(state);
  }
  void notify_of_native_state_modification(const NativeID& id, const NativeStateChanges&) override {
    std::lock_guard lock(log_.mutex);
    log_.modified.push_back(id);
  }
  // Returning early while changes are held back means that the later stages are not flushed in
  // that round either; the base call that passes the flush on is reached once nothing is held.
  EventFilterResult flush_buffers() override {
    {
      std::lock_guard lock(log_.mutex);
      ++log_.flushes;
    }
    if (held_.empty()) return FilterStage::flush_buffers();
    // Earlier stages with work may still bring a change that belongs before the held ones. Nothing
    // is given up here, and the answer asks for another flush now.
    if (options_.never_releases || previous_stages_have_work()) return EventFilterResult(clock_.now());
    // The buffer is emptied and the work mark cleared before the first change is released. If a
    // release raises, the stage is already empty, so the next flush does not run into the same
    // change again.
    const std::vector<NativeItemChangePtr> released = std::exchange(held_, {});
    set_has_work(false);
    for (const auto& change : released) {
      if (fails_on(*change)) options_.raise();
      pass_on(change);
    }
    return FilterStage::flush_buffers();
  }

 private:
  // Compares the name after the change, so renaming a.txt to the failing name matches. Without a
  // configured name nothing matches.
  bool fails_on(const NativeItemChange& change) const {
    return options_.fails_on_name && change.new_native_state()->name() == *options_.fails_on_name;
  }
  // A change is ended in the tracker by the last stage alone, under its own tracking number, so
  // one that an earlier stage holds stays tracked until its release.
  EventFilterResult pass_on(const NativeItemChangePtr& change) {
    if (next_filter() != nullptr) return next_filter()->process_native_item_change(change);
    // The last stage: the change is done, as the queue would end it.
    end_change_tracking(kLocal, change->tracking_number(), *change->new_native_state(), ItemSyncStatus::SYNCED,
                        ItemStatusReason::SYNCABLE);
    return EventFilterResult();
  }

  StageLog& log_;
  Options options_;
  FakeClock& clock_;
  std::vector<NativeItemChangePtr> held_;
};

// A monitor whose scanner and stages are the recording ones above. It owns the two logs the stages
// write to, so tests can read them without reaching into the pipeline.
class TestMonitor final : public FSMonitor {
 public:
  TestMonitor(FSMonitorArguments arguments, FakeClock& clock, RecordingStage::Options first_stage)
      : FSMonitor(std::move(arguments)), clock_(clock), first_stage_(first_stage) {}
  // The thread must end here, while the logs and the clock reference still exist, since the stages
  // use them on that thread. A monitor that was merely initialised has no thread to stop, hence
  // the check.
  ~TestMonitor() override {
    if (has_started()) control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
  }

  // The cast holds because create_scanner below makes no other kind of scanner.
  ScriptedScanner& scripted() { return static_cast<ScriptedScanner&>(scanner()); }
  // A change found in this log but missing from `last` was held back or raised in the first stage.
  StageLog first;
  StageLog last;

 protected:
  std::unique_ptr<FSFilterPipeline> create_filter_pipeline() override {
    auto stage = [this](StageLog& log, RecordingStage::Options options) {
      // `log` refers to a member of the monitor and may be captured by reference. `options` is a
      // parameter that dies when the outer lambda returns, so the factory needs its own copy.
      return [this, &log, options](FilterStage* next, FilterStage::PreviousStagesHaveWork previous) {
        return std::make_unique<RecordingStage>(log, options, clock_, next, std::move(previous));
      };
    };
    // The stages are told of the scanner's work for later stages, not of all its work: an item
    // held for an executor keeps the scanner busy but must not keep a stage from releasing. The
    // last stage gets default options, so it neither holds nor raises.
    return std::make_unique<FSFilterPipeline>(scanner_work_for_later_stages(),
                                              std::vector<FSFilterPipeline::StageFactory>{
                                                  stage(first, first_stage_), stage(last, {})});
  }
  std::unique_ptr<FSScanner> create_scanner() override {
    return std::make_unique<ScriptedScanner>(executor_activity(), scanner_status_changed_callback(), clock_);
  }

 private:
  FakeClock& clock_;
  RecordingStage::Options first_stage_;
};

const LocalNativeID kRoot = folder_native_id(500);
const LocalNativeID kDocs = folder_native_id(501);
const LocalNativeID kFile = file_native_id(502);

// Gives every test a store with the synced tree, and builds the monitor and the shared tracker on
// request, because tests differ in the first stage's options and in whether the thread runs.
class FSMonitorTest : public test_support::DBTest {
 protected:
  FSMonitorTest() {
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    store_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                           {kQuarn, QuarnItemState::kClassName}),
                   path("sync.db"));
    test_support::persist_roots(*store_, kLocal, kQuarn, kRoot);
    pair(1, kDocs, 0, "docs", "10", "0", ItemType::FOLDER);
    pair(2, kFile, 1, "a.txt", "11", "10", ItemType::FILE);
  }
  // The monitor goes first because its thread may still report to the shared tracker until it has
  // ended.
  ~FSMonitorTest() override {
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
  }

  void pair(LocalItemID id, LocalNativeID native_id, LocalItemID parent, const std::string& name,
            const std::string& quarn_id, const std::string& quarn_parent, ItemType type) {
    test_support::persist_synced_pair(*store_, kLocal, kQuarn, id, native_id, parent, name, quarn_id, quarn_parent, type);
  }

  // The returned reference is good until monitor_ is reset or replaced. The shared tracker is set
  // up from the initialised monitor, so it comes last.
  TestMonitor& make_monitor(RecordingStage::Options first_stage = {}) {
    auto mapper = std::make_unique<LocalNativeIDItemIDMapper>();
    // The mapper is seeded with the highest local item id in the store, which is 2 after the
    // fixture's two pairs; a store without one gives 0.
    mapper->update_item_id_generator(store_->get_highest_item_id(kLocal).value_or(0));
    // The monitor reads the same fake clock as the scanner and the stages, so a flush time set by
    // a stage and the timeout the monitor derives from it share one time base.
    monitor_ = std::make_unique<TestMonitor>(FSMonitorArguments{.adapter_id = kLocal,
                                                                .last_sync_item_store = *store_,
                                                                .sync_event_queue = queue_,
                                                                .executor_activity = activity_,
                                                                .state_store = state_store_,
                                                                .root_item_id = ItemID(LocalItemID{0}),
                                                                .id_mapper = std::move(mapper),
                                                                .to_native_state = to_native_state,
                                                                .clock = [this] { return clock_.now(); }},
                                             clock_, first_stage);
    monitor_->initialize();
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor_, std::make_shared<test_support::RecordingRefresher>()));
    return *monitor_;
  }
  // On return the monitor's first round is parked in the scanner, so tests begin with one recorded
  // call and no finished round. EXPECT is used because ASSERT cannot return from a function that
  // is not void.
  TestMonitor& start_monitor(RecordingStage::Options first_stage = {}) {
    TestMonitor& monitor = make_monitor(first_stage);
    monitor.control(SyncControl::START);
    EXPECT_TRUE(monitor.scripted().wait_until_blocked());
    return monitor;
  }

  ScannedItemPtr new_state(NativeStatePtr state) {
    // Read before the state is moved: the order in which call arguments are evaluated is not
    // fixed, so reading it inside the call below could hit an empty pointer.
    const NativeID id = state->native_id();
    return std::make_shared<const ScannedItem>(ScannedItemType::NEW_STATE, id, std::move(state));
  }
  // A deletion carries the id and no state; the monitor has to take the last known state from its
  // shadow.
  ScannedItemPtr deleted_state(const NativeID& id) {
    return std::make_shared<const ScannedItem>(ScannedItemType::DELETED_STATE, id, nullptr);
  }
  // Needs a monitor and reads the shadow at the moment of the call, so renames handled earlier in
  // the test are included.
  NativeStatePtr shadow_file() { return monitor_->get_native_state(NativeID(kFile)); }
  // Works on a copy, so the shadow keeps the old name until the monitor handles the pushed item.
  NativeStatePtr renamed(const NativeStatePtr& state, std::string name) {
    NativeStateChanges changes;
    changes.name = std::move(name);
    return state->copy_with_changes(changes);
  }
  // After every scenario: no item is left pending in the tracker.
  void expect_nothing_pending(std::initializer_list<LocalNativeID> ids) {
    for (const LocalNativeID& id : ids) {
      std::optional<ItemStatusAnswer> answer = ItemStatusTracker::get_shared_instance().item_status(NativeID(id), kLocal);
      // A missing answer counts as a failure too. ASSERT leaves just this helper, so the remaining
      // ids go unchecked while the calling test goes on.
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->item_sync_status, ItemSyncStatus::PENDING) << to_string(id);
    }
  }

  FakeClock clock_;
  // An optional, because the store is built in the constructor's body, after the tracking numbers
  // and the adapter names are set.
  std::optional<LastSyncItemStore> store_;
  test_support::RecordingSyncEventQueue queue_;
  ExecutorActivity activity_{kLocal};
  NoOpStateStore state_store_{kLocal};
  // Declared last, so it is destroyed before the members above that it was given to work with.
  std::unique_ptr<TestMonitor> monitor_;
};

TEST_F(FSMonitorTest, ModificationAndCreateTableAgainstTheShadow) {
  TestMonitor& monitor = start_monitor();
  const LocalNativeID new_file = file_native_id(600);
  const NativeStatePtr new_file_state = test_support::local_native_state(new_file, kDocs, "b.txt");
  struct Case {
    std::string name;
    std::function<ScannedItemPtr()> item;
    int changes;  // how many changes reached the pipeline
    bool is_create = false;
    std::function<void()> check = [] {};
  };
  // The rows share one monitor and build on each other: b.txt is created in the fourth row and
  // deleted in the sixth. Items come from functions so that shadow_file() is read when the row
  // runs. The logs grow by 0, 0, 0, 1, 1 and 1.
  const std::vector<Case> cases = {
      {"equal in every field to the shadow: nothing", [&] { return new_state(shadow_file()); }, 0},
      {"deleted state of an id the shadow does not hold: nothing",
       [&] { return deleted_state(NativeID(file_native_id(999))); }, 0},
      {"a new item whose state is deleted: nothing",
       [&] { return new_state(test_support::local_native_state(file_native_id(998), kDocs, "x", true)); }, 0},
      {"a new item: a create", [&] { return new_state(new_file_state); }, 1, true,
       [&] { EXPECT_TRUE(monitor.contains_native_id(NativeID(new_file))); }},
      {"a renamed item: a change, and the shadow shows it at once", [&] { return new_state(renamed(shadow_file(), "c.txt")); },
       1, false, [&] { EXPECT_EQ(shadow_file()->name(), "c.txt"); }},
      {"the deleted state of a held item: a change with the shadow's state deleted",
       [&] { return deleted_state(NativeID(new_file)); }, 1, false,
       [&] {
         EXPECT_FALSE(monitor.contains_native_id(NativeID(new_file)));
         // The scanned item held no state, so the deleted flag and the name b.txt checked here
         // show that the state was derived from the shadow.
         EXPECT_TRUE(monitor.first.changes.back()->new_native_state()->deleted());
         EXPECT_EQ(monitor.first.changes.back()->new_native_state()->name(), "b.txt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read without the log's mutex, which is fine while the monitor's thread is parked in the
    // scanner.
    const std::size_t before = monitor.first.changes.size();
    monitor.scripted().push(c.item());
    ASSERT_TRUE(monitor.scripted().wait_until_blocked());
    ASSERT_EQ(monitor.first.changes.size(), before + c.changes);
    // With no change expected the log may still be empty, and back() on an empty vector is
    // undefined.
    if (c.changes > 0) {
      EXPECT_EQ(monitor.first.changes.back()->is_create(), c.is_create);
    }
    EXPECT_EQ(monitor.last.changes.size(), monitor.first.changes.size()) << "every change went down the pipeline";
    c.check();
    expect_nothing_pending({kFile, new_file, kDocs});
  }
}

TEST_F(FSMonitorTest, AnItemWithAnExecutorChangeInProgressIsHeldAndComesBackAfterTheChangeEnded) {
  TestMonitor& monitor = start_monitor();
  // By native id: the executor renames a.txt; the scanner sees the rename before the change completed.
  const ExecutorItemKey by_id = item_key(NativeID(kFile));
  // The activity has to begin before the push, or the monitor could compare the item with the
  // shadow at once.
  activity_.begin(by_id);
  monitor.scripted().push(new_state(renamed(shadow_file(), "renamed.txt")));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_TRUE(monitor.first.changes.empty()) << "held, not compared with the shadow";
  EXPECT_TRUE(monitor.scripted().has_work()) << "held items are work of the scanner";
  EXPECT_FALSE(monitor.scripted().has_work_for_later_stages());
  NativeStateChanges rename;
  rename.name = std::string("renamed.txt");
  // The shadow gets the new name before the activity completes. The held observation is compared
  // after its release and then finds the same name; the other way round it could count as a change
  // made by the user.
  ASSERT_TRUE(monitor.modify_native_state_from_opposite(NativeID(kFile), rename, std::nullopt));
  activity_.completed(by_id);
  // The scanner may still be marked idle from its earlier block just after completed(), so the
  // test first waits for the held item to go and then for the next block.
  ASSERT_TRUE(wait_until([&] { return !monitor.scripted().has_work(); }));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_TRUE(monitor.first.changes.empty()) << "the released observation matches the echo";

  // By location: the executor creates b.txt in docs; a scan meets it first; the executor gives up.
  const ExecutorItemKey by_location = item_key(NativeID(kDocs), "b.txt");
  // The file has no entry in the shadow yet, so the activity is keyed by parent folder and name
  // instead of by native id.
  activity_.begin(by_location);
  monitor.scripted().push(new_state(test_support::local_native_state(file_native_id(700), kDocs, "b.txt")));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_TRUE(monitor.first.changes.empty());
  // A cancelled activity leaves no echo in the shadow, so the released item is unknown there and
  // comes through as a create.
  activity_.cancel(by_location);
  ASSERT_TRUE(wait_until([&] { return monitor.first.change_count() == 1; }));
  EXPECT_TRUE(monitor.first.changes[0]->is_create());
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  expect_nothing_pending({kFile, file_native_id(700)});
}

TEST_F(FSMonitorTest, TheEchoWriteBackReachesEveryStageAndTheShadow) {
  // The thread is not started here. The write-back calls run on the test's own thread, so the logs
  // can be read directly after each call.
  TestMonitor& monitor = make_monitor();
  const NativeStatePtr created = test_support::local_native_state(file_native_id(800), kDocs, "new.txt");
  std::shared_ptr<const ItemState> item_state = monitor.create_native_state_from_opposite(created, std::nullopt);
  ASSERT_TRUE(item_state);
  EXPECT_EQ(item_state->item_id(), monitor.item_id_for_native_id(NativeID(file_native_id(800))));
  EXPECT_EQ(item_state->parent_item_id(), std::optional<ItemID>(ItemID(LocalItemID{1})));
  EXPECT_TRUE(monitor.contains_native_id(NativeID(file_native_id(800))));
  // The stages learn of the created state through a notification and not as a change: it came from
  // the opposite side and must not go back there.
  ASSERT_EQ(monitor.first.created.size(), 1U);
  ASSERT_EQ(monitor.last.created.size(), 1U);

  NativeStateChanges rename;
  rename.name = std::string("other.txt");
  EXPECT_FALSE(monitor.modify_native_state_from_opposite(NativeID(file_native_id(999)), rename, std::nullopt));
  EXPECT_TRUE(monitor.first.modified.empty()) << "no stage hears of an item the shadow does not hold";
  EXPECT_TRUE(monitor.modify_native_state_from_opposite(NativeID(kFile), rename, std::nullopt));
  EXPECT_EQ(shadow_file()->name(), "other.txt");
  EXPECT_EQ(monitor.first.modified.size(), 1U);
  EXPECT_EQ(monitor.last.modified.size(), 1U);
}

TEST_F(FSMonitorTest, PauseResumeAndStop) {
  TestMonitor& monitor = start_monitor();
  EXPECT_TRUE(monitor.scripted().started());
  monitor.control(SyncControl::PAUSE);
  EXPECT_EQ(monitor.gate_reasons(), std::set<std::string>{"SYNC_PAUSE"});
  monitor.scripted().return_immediately();  // ends the round under way; the next one waits at the gate
  // The first turn is the one the wake ended; the second one is held by the gate. The call count
  // is therefore taken after both, when it can no longer move.
  ASSERT_TRUE(wait_until([&] { return monitor.loop_turns() >= 2; }));
  const int calls = monitor.scripted().calls();
  monitor.scripted().push(new_state(renamed(shadow_file(), "while-paused.txt")));
  EXPECT_EQ(monitor.scripted().calls(), calls);
  EXPECT_TRUE(monitor.first.changes.empty());
  monitor.control(SyncControl::RESUME);
  EXPECT_TRUE(monitor.gate_reasons().empty());
  // The push cleared the idle mark and a gated thread never reaches the scanner, so while paused
  // wait_until_blocked could not succeed; after the resume the test polls the locked count.
  ASSERT_TRUE(wait_until([&] { return monitor.first.change_count() == 1; }));

  // STOP while paused ends the thread.
  monitor.control(SyncControl::PAUSE);
  // With the wait flag the call returns after the thread has ended, so the next check needs no
  // polling.
  monitor.control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
  EXPECT_FALSE(monitor.has_running_thread());
  EXPECT_EQ(monitor.control_state(), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);
  expect_nothing_pending({kFile});
}

TEST_F(FSMonitorTest, APauseAfterStopIsIgnored) {
  TestMonitor& monitor = start_monitor();
  monitor.control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
  EXPECT_FALSE(monitor.has_running_thread());
  monitor.control(SyncControl::PAUSE);
  monitor.register_pause(kLocal, "OFFLINE");  // as a status notification would
  // Neither way of pausing, the control command or a registered reason, leaves a gate reason
  // behind once the monitor has stopped.
  EXPECT_TRUE(monitor.gate_reasons().empty());
  EXPECT_EQ(monitor.control_state(), SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN);
}

TEST_F(FSMonitorTest, TheStatusIsPostedOnlyOnAChange) {
  // Created before the monitor, so that a status posted during the start would be recorded as
  // well.
  test_support::NotificationRecorder<MonitorStatusChangedNotification> statuses;
  TestMonitor& monitor = start_monitor();
  auto posted = [&] {
    std::vector<std::string> out;
    for (const auto& n : statuses.received()) {
      if (n.fs_adapter_id() == kLocal) out.emplace_back(n.status());
    }
    return out;
  };
  EXPECT_EQ(monitor.monitor_status(), MonitorStatus::NOT_STARTED) << "no round has ended yet";
  EXPECT_TRUE(posted().empty());
  monitor.scripted().busy(true);
  monitor.scripted().busy(true);
  monitor.update_monitor_state_if_needed();
  // Two busy reports and an explicit update lead to one post, because the status differs from the
  // last one just once.
  EXPECT_EQ(posted(), (std::vector<std::string>{"BUSY"}));
  EXPECT_EQ(monitor.monitor_status(), MonitorStatus::BUSY);
  monitor.scripted().busy(false);
  monitor.scripted().busy(false);
  EXPECT_EQ(posted(), (std::vector<std::string>{"BUSY", "IDLE"}));
  // The item equals the shadow, so a whole round runs and ends without a change and without a new
  // status.
  monitor.scripted().push(new_state(monitor.get_native_state(NativeID(kFile))));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_EQ(posted(), (std::vector<std::string>{"BUSY", "IDLE"})) << "a round that changed nothing posts nothing";
}

TEST_F(FSMonitorTest, ABufferedScannerInconsistencyClosesTheGateAndNotifies) {
  test_support::NotificationRecorder<ScannerInconsistencyNotification> alerts;
  TestMonitor& monitor = start_monitor();
  monitor.scripted().push_step([]() -> ScannedItemPtr {
    throw ScannerInconsistencyBuffered({"/sync/locked", "/sync/other"});
  });
  ASSERT_TRUE(alerts.wait_for_count(1));
  EXPECT_EQ(alerts.received()[0].unscannable_paths(), (std::set<std::string>{"/sync/locked", "/sync/other"}));
  // Polled separately, because the alert's arrival does not tell whether the gate is closed yet.
  ASSERT_TRUE(wait_until([&] { return monitor.gate_reasons() == std::set<std::string>{"SYNC_PAUSE"}; }));
  monitor.scripted().push(new_state(renamed(shadow_file(), "later.txt")));
  ASSERT_TRUE(wait_until([&] { return monitor.loop_turns() >= 2; }));
  EXPECT_TRUE(monitor.first.changes.empty()) << "the gate stays closed";
  // The next pause and resume open it again.
  monitor.control(SyncControl::PAUSE);
  // The inconsistency closed the gate with the same reason as a user's pause, so this resume
  // clears it. The item pushed meanwhile is still in the script and is delivered now.
  monitor.control(SyncControl::RESUME);
  ASSERT_TRUE(wait_until([&] { return monitor.first.change_count() == 1; }));

  // Any other inconsistency pauses without an alert.
  monitor.scripted().push_step([]() -> ScannedItemPtr { throw ScannerInconsistencyRootFolderMissing(); });
  ASSERT_TRUE(wait_until([&] { return !monitor.gate_reasons().empty(); }));
  EXPECT_EQ(alerts.count(), 1U);
}

TEST_F(FSMonitorTest, WithInconsistencyHandlingOffABufferedInconsistencyEndsTheThreadAsAnUnhandledError) {
  // Set before the monitor is built and kept until the end of the test, so the setting holds for
  // the thread's whole life.
  ScopedConfigurationOverride off("fs_monitor.scanner_inconsistency_handling.enabled", false);
  test_support::NotificationRecorder<UnhandledExceptionInThreadNotification> unhandled;
  TestMonitor& monitor = start_monitor();
  monitor.scripted().push_step([]() -> ScannedItemPtr { throw ScannerInconsistencyBuffered({"/sync/locked"}); });
  ASSERT_TRUE(unhandled.wait_for_count(1));
  EXPECT_EQ(unhandled.received()[0].thread_name(), "LocalFSMonitor");
  ASSERT_TRUE(wait_until([&] { return !monitor.has_running_thread(); }));
}

TEST_F(FSMonitorTest, FlushTimingFollowsTheEarliestTimeAStageAsksFor) {
  TestMonitor& monitor = start_monitor({.flush_after = 3.0});
  // Ten simulated seconds leave room for the 3 second wait to pass on the fake clock.
  monitor.scripted().set_clock_limit(clock_.now() + 10);
  const double start = clock_.now();
  monitor.scripted().push(new_state(renamed(shadow_file(), "edit.txt")));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  // The first wait was unbounded; after the change the monitor waited 3 s, flushed, then waited
  // without bound again.
  const auto timeouts = monitor.scripted().timeouts();
  // The first call handed out the item, the second waited for the flush time and the third found
  // no flush due.
  ASSERT_EQ(timeouts.size(), 3U);
  EXPECT_EQ(timeouts[0], std::nullopt);
  // Exact equality works here: the stage asked for 1000 + 3, and the clock had not moved when the
  // monitor took the difference.
  EXPECT_EQ(timeouts[timeouts.size() - 2], std::optional<double>(3.0));
  EXPECT_EQ(timeouts.back(), std::nullopt);
  // The tolerance covers the 0.001 seconds by which a simulated wait ends late.
  EXPECT_NEAR(clock_.now() - start, 3.0, 0.01);
  EXPECT_EQ(monitor.first.flushes, 1);
}

// One buffered delete and one item held for an executor: the delete is released at the first flush
// (the held item is not work the stage waits for), and the loop goes back to an unbounded wait.
TEST_F(FSMonitorTest, AHeldItemAndABufferedDeleteDoNotSpin) {
  TestMonitor& monitor = start_monitor({.holder = true});
  monitor.scripted().set_clock_limit(clock_.now() + 1.0);
  const NativeStatePtr uploading = test_support::local_native_state(file_native_id(900), kDocs, "big.bin");
  activity_.begin(item_key(NativeID(kDocs), "big.bin"));
  const std::uint64_t turns_before = monitor.loop_turns();
  monitor.scripted().push(new_state(uploading));
  monitor.scripted().push(deleted_state(NativeID(kFile)));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_TRUE(monitor.scripted().has_work()) << "the upload is still under way";
  EXPECT_EQ(monitor.last.changes.size(), 1U) << "the delete went on";
  // Two items and one flush take a few turns. If the stage waited for the held upload, it would
  // ask for a flush again and again until the simulated second was over.
  EXPECT_LE(monitor.loop_turns() - turns_before, 5U);
  activity_.completed(item_key(NativeID(kDocs), "big.bin"));
  // When the activity completes, the upload is released and follows the delete to the last stage
  // as the second change.
  ASSERT_TRUE(wait_until([&] { return monitor.last.change_count() == 2; }));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  expect_nothing_pending({kFile, file_native_id(900), kDocs});
}

// A stage that asks for a flush "now" and never releases: over one simulated second the loop runs
// no more than once per minimum flush interval.
TEST_F(FSMonitorTest, AStageThatCannotReleaseDoesNotSpinTheLoop) {
  TestMonitor& monitor = start_monitor({.holder = true, .never_releases = true});
  const double start = clock_.now();
  monitor.scripted().set_clock_limit(start + 1.0);
  const std::uint64_t turns_before = monitor.loop_turns();
  monitor.scripted().push(deleted_state(NativeID(kFile)));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_GE(clock_.now() - start, 1.0) << "the loop ran until the simulated second was over";
  const std::uint64_t turns = monitor.loop_turns() - turns_before;
  // The lower bound shows that the loop kept trying. At 0.05 seconds per wait, each ending 0.001
  // late, 20 waits use up the second (20 times 0.051 is 1.02), and the upper bound of 23 leaves a
  // little slack.
  EXPECT_GE(turns, 10U);
  EXPECT_LE(turns, 1.0 / 0.05 + 3) << "turns in one simulated second";
  EXPECT_TRUE(monitor.has_work());
}

// A stage that raises while it takes one item: that item is a problem item (UNEXPECTED_ERROR), nothing
// stays pending, the monitor's thread goes on, and the next item goes down the whole pipeline.
TEST_F(FSMonitorTest, AnItemWhoseHandlingRaisesIsAProblemAndTheNextItemGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> raise;
  };
  const std::vector<Case> cases = {
      {"a value error", [] { throw ValueError("malformed state"); }},
      {"a failed assertion", [] { quarn_fail("the shadow disagrees with the item"); }},
      {"an item the shadow does not hold", [] { throw ItemDoesNotExist("For native_id 'x'"); }},
      {"something that is no std::exception", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::NotificationRecorder<UnhandledExceptionInThreadNotification> unhandled;
    TestMonitor& monitor = start_monitor({.fails_on_name = "bad.txt", .raise = c.raise});
    // The rename is of a.txt, so the problem below is looked up under that file's native id. The
    // first stage logs both items, the last one just the second.
    monitor.scripted().push(new_state(renamed(shadow_file(), "bad.txt")));
    const NativeStatePtr next = test_support::local_native_state(file_native_id(610), kDocs, "next.txt");
    monitor.scripted().push(new_state(next));
    ASSERT_TRUE(monitor.scripted().wait_until_blocked());
    EXPECT_TRUE(monitor.has_running_thread());
    EXPECT_TRUE(unhandled.received().empty());
    ASSERT_EQ(monitor.last.change_count(), 1U) << "the next item reached the last stage";
    EXPECT_EQ(monitor.last.changes[0]->new_native_state()->name(), "next.txt");
    const std::vector<ProblemInstance> problems =
        ItemStatusTracker::get_shared_instance().get_all_problem_info(kLocal, NativeID(kFile));
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0].item_status_reason, ItemStatusReason::UNEXPECTED_ERROR);
    // The failed change never reached the last stage, which normally ends its tracking, so the
    // monitor itself has to let go of it.
    EXPECT_TRUE(ItemStatusTracker::get_shared_instance().holds_no_tracking_reference());
    expect_nothing_pending({kFile, file_native_id(610), kDocs});
    // Assigning a new monitor would build it before destroying this one, and the tracker would be
    // set up a second time. Both are dropped here so that the next case starts afresh.
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
  }
}

// A flush that raises (a held change released into a failure) ends the loop's round only: later
// items still go on, and the loop does not spin on the failed flush.
TEST_F(FSMonitorTest, AFlushThatRaisesDoesNotEndTheLoop) {
  test_support::NotificationRecorder<UnhandledExceptionInThreadNotification> unhandled;
  // As a holder the stage takes the renamed file without complaint and raises when the flush
  // releases it.
  TestMonitor& monitor = start_monitor({.holder = true, .fails_on_name = "bad.txt"});
  monitor.scripted().set_clock_limit(clock_.now() + 1.0);
  monitor.scripted().push(new_state(renamed(shadow_file(), "bad.txt")));
  ASSERT_TRUE(monitor.scripted().wait_until_blocked());
  EXPECT_GE(monitor.first.flushes, 1);
  EXPECT_TRUE(monitor.has_running_thread());
  EXPECT_TRUE(unhandled.received().empty());
  // Handing out the item, one bounded wait and the final block need about three calls. Repeating
  // the flush throughout the simulated second would go well past ten.
  EXPECT_LE(monitor.scripted().calls(), 10) << "the failed flush asked for no new flush";
  const NativeStatePtr next = test_support::local_native_state(file_native_id(620), kDocs, "next.txt");
  monitor.scripted().push(new_state(next));
  ASSERT_TRUE(wait_until([&] { return monitor.last.change_count() == 1; }));
  EXPECT_EQ(monitor.last.changes[0]->new_native_state()->name(), "next.txt");
}

// The engine's own stop requests are not an item's failure: a disposed queue still ends the thread
// as before, and is reported as an unhandled error.
TEST_F(FSMonitorTest, ADisposedQueueIsNotTakenForAnItemsFailure) {
  test_support::NotificationRecorder<UnhandledExceptionInThreadNotification> unhandled;
  TestMonitor& monitor = start_monitor({.fails_on_name = "bad.txt", .raise = [] { throw QueueDisposedError(); }});
  monitor.scripted().push(new_state(renamed(shadow_file(), "bad.txt")));
  ASSERT_TRUE(unhandled.wait_for_count(1));
  // Waiting for the thread's end before asking the tracker makes sure that no problem can still be
  // recorded after the check.
  ASSERT_TRUE(wait_until([&] { return !monitor.has_running_thread(); }));
  EXPECT_TRUE(ItemStatusTracker::get_shared_instance().get_all_problem_info(kLocal, NativeID(kFile)).empty());
}

}  // namespace
}  // namespace quarn
