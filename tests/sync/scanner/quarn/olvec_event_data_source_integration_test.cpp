// The Olvec event data source and its scanned-item builder against the loopback service over real
// HTTPS: the long-poll thread woken by an idle call, control entries, stale events, the lock path
// and the lock fetch of a moved file.
#include "sync/scanner/quarn/olvec_event_data_source.h"

#include <gtest/gtest.h>

#include <atomic>

#include "feed_fixture.h"
#include "support/quarn_native_state_samples.h"
#include "support/temp_dir.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/monitor/fs_monitor.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using test_support::cloud_file_id;
using test_support::cloud_folder_id;
using test_support::cloud_state;

// Supplies the step that turns an item event into a scanned item by passing it straight to the
// builder, so the tests exercise the source and the real builder together.
class TestOlvecSource final : public OlvecEventDataSource {
 public:
  using OlvecEventDataSource::OlvecEventDataSource;
  // The thread has to end here, while the object is still whole. By the time the base destructor
  // runs, build_failures is gone and the override below can no longer be reached.
  ~TestOlvecSource() override { end_olvec_thread(); }
  std::atomic<int> build_failures{0};

 protected:
  QuarnScannedItemPtr process_item_olvec_event(const QuarnItemOlvecEvent& event) override {
    // Only a failure to build the item is counted and turned into "no item"; any other exception
    // passes through to the caller.
    try {
      return builder().generate_quarn_scanned_item(event);
    } catch (const OlvecScannedItemBuildFailure&) {
      build_failures.fetch_add(1);
      return nullptr;
    }
  }
};

nlohmann::json file_entry(const std::string& id, std::string event_type) {
  return {{"type", "event"},
          {"event_id", "e-" + id},
          {"event_type", std::move(event_type)},
          {"source", {{"type", "file"}, {"id", id}, {"parent", {{"id", "0"}}}}}};
}

// The sequence id and the state are handed over ready made beside the JSON entry, so a test can
// set them freely without the entry having to agree.
std::shared_ptr<const QuarnItemOlvecEvent> file_event(const QuarnNativeID& id, std::string event_type,
                                                      std::int64_t sequence_id, std::string name = "f.txt",
                                                      std::optional<LockState> lock = std::nullopt) {
  return std::make_shared<const QuarnItemOlvecEvent>(file_entry(id.quarn_id, std::move(event_type)), sequence_id,
                                                     cloud_state(id, std::move(name), std::move(lock)));
}

// Without `file` the event names no file, the case in which a creation is dropped.
std::shared_ptr<const QuarnItemOlvecEvent> lock_event(std::optional<QuarnNativeID> file, std::string event_type,
                                                      const LockState& lock) {
  nlohmann::json entry = {{"type", "event"},
                          {"event_id", "l-" + lock.lock_id + event_type},
                          {"event_type", event_type},
                          {"source", {{"type", "lock"}, {"id", lock.lock_id}}}};
  // Only the id and the lock are filled in. The name and the rest of the file's state have to come
  // from the held item or the shadow, which is what the lock tests check.
  QuarnNativeStateFields fields;
  fields.native_id = file;
  fields.lock_state = lock;
  // The 0 or 1 here belongs to the lock event. The item built from it carries the file's own known
  // sequence id, as the value 40 in the lock event test shows.
  return std::make_shared<const QuarnItemOlvecEvent>(entry, event_type == "LOCK_CREATE" ? 0 : 1,
                                                     QuarnNativeState::make(fields));
}

class OlvecEventDataSourceTest : public test_support::FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    // Control entries are written to a table of this database, so it has to be open before a
    // source runs.
    DBModel::init((dir_ / "sync.db").string(),
                  {&ControlEventCurrentVersion::model_class(), &PersistentState::model_class()});
    store_ = std::make_unique<QuarnMonitorStateStore>((dir_ / "monitor_state.db").string(),
                                                      std::make_shared<QuarnNativeStateTableCodec>());
  }
  void TearDown() override {
    // The source goes first, since its destructor ends the long-poll thread; after that the store,
    // the databases and the service can go without a thread still working with them.
    source_.reset();
    builder_.reset();
    store_.reset();
    QuarnMonitorStateDBModel::close();
    DBModel::close();
    FeedServiceTest::TearDown();
  }

  std::shared_ptr<QuarnOlvecStream> make_stream() {
    auto builder = std::make_shared<Gen4QuarnNativeStateBuilder>(QuarnNativeID("0", QuarnNativeItemType::FOLDER));
    auto native_states = std::make_shared<QuarnOlvecNativeStateSource>(
        builder, [this] { return std::optional<std::string>(std::to_string(alice)); });
    // Asks for the current end of the feed with a limit of 0 and starts the stream there. Only
    // what happens after make_source() reaches the source, so a test has to upload or append after
    // that call.
    const std::string now =
        api->get_events("now", 0).quarn_item_json()["next_stream_position"].get<std::string>();
    return std::make_shared<QuarnOlvecStream>(api, now, native_states, QuarnOlvecStreamOptions{200, realtime_options()});
  }
  std::unique_ptr<QuarnOlvecScannedItemBuilder> make_builder() {
    // The builder works on the fixture's own sequence id map and lock cache, so a test can prepare
    // both before a call and read back what the call changed.
    return std::make_unique<QuarnOlvecScannedItemBuilder>(
        [this](const NativeID& id) -> NativeStatePtr {
          // std::get throws if the id holds another alternative, so these lookups accept Quarn ids
          // only.
          const auto found = shadow_.find(std::get<QuarnNativeID>(id));
          return found == shadow_.end() ? nullptr : found->second;
        },
        sequence_ids_, store_->quarn_lock_items(), api,
        [this](const NativeID& id) -> ScannedItemPtr {
          const auto found = held_.find(std::get<QuarnNativeID>(id));
          return found == held_.end() ? nullptr : found->second;
        });
  }
  TestOlvecSource& make_source() {
    // The delegate only records: scans_ keeps each reason for a scan and busy_ the last state
    // entered. No real scan is started.
    QuarnFSScannerDelegate delegate{
        .initiate_scan = [this](std::string_view reason) { scans_.emplace_back(reason); },
        .initiate_scan_for_control_event = [](std::string_view) {},
        .enter_busy_state = [this] { busy_ = true; },
        .enter_idle_state = [this] { busy_ = false; },
        .timeout = [] { return std::optional<double>(5.0); },
    };
    ControlEventProcessorOptions control;
    control.sleep = [](std::chrono::seconds, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so the wait ends only when a stop is requested. A scheduled
      // control event thus stays scheduled for the whole test, however short its delay. The stop
      // token overload exists only on condition_variable_any.
      cv.wait(lock, stop, [] { return false; });
    };
    source_ = std::make_unique<TestOlvecSource>(make_stream(), monitor_event_, make_builder(), delegate, nullptr,
                                                std::move(control));
    return *source_;
  }
  // Calls until an item comes, waiting for the long-poll thread between calls.
  QuarnScannedItemPtr next_item(TestOlvecSource& source) {
    // Bounded to 20 calls; a null result means that none of them brought an item.
    for (int i = 0; i < 20; ++i) {
      const auto result = source.get_next_scanned_item();
      if (result.next == DataSource::Next::Item) return result.item;
      // Waits only when the queue is empty. Events already queued may come with no further signal,
      // and waiting for one would waste the full ten seconds.
      if (source.queued_events() == 0) monitor_event_.wait(Seconds(10.0));
    }
    return nullptr;
  }
  // Counts requests for the file whose `fields` parameter is exactly "lock"; other requests for
  // the same file do not count.
  std::size_t lock_fetches(const std::string& file_id) const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == "/2.0/files/" + file_id &&
           std::find(r.query.begin(), r.query.end(), std::pair<std::string, std::string>{"fields", "lock"}) != r.query.end();
    return n;
  }

  quarn::testing::TempDir dir_;
  std::unique_ptr<QuarnMonitorStateStore> store_;
  NativeIDToSequenceIDMap sequence_ids_;
  std::unordered_map<QuarnNativeID, NativeStatePtr> shadow_;
  std::unordered_map<QuarnNativeID, ScannedItemPtr> held_;
  std::unique_ptr<QuarnOlvecScannedItemBuilder> builder_;
  std::unique_ptr<TestOlvecSource> source_;
  // Declared after source_, so it is destroyed earlier than that member. TearDown has already
  // reset source_ by then, so no source is left that could still signal it.
  Multievent monitor_event_;
  std::vector<std::string> scans_;
  bool busy_ = false;
};

// The first call finds nothing, starts the fetch and leaves the source idle with a pause reason
// set. The upload comes only afterwards, so the wake-up must be due to the feed and not to an
// event that was already there.
TEST_F(OlvecEventDataSourceTest, AnIdleCallTriggersOneFetchAndTheFeedWakesTheMonitor) {
  auto& source = make_source();
  EXPECT_EQ(source.get_next_scanned_item().next, DataSource::Next::None);
  EXPECT_FALSE(busy_);
  EXPECT_TRUE(monitor_event_.reasons().contains(std::string(MonitorPauseReason::WAITING_FOR_INCOMING_EVENT)));
  service->upload_file(alice, 0, "a.txt", "hello");
  ASSERT_TRUE(monitor_event_.wait(Seconds(20.0)));
  const auto item = next_item(source);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->native_state()->name(), "a.txt");
  EXPECT_TRUE(busy_);
  // An upload does not make the builder ask for the lock; among the file events tested here, a
  // move and an undelete do.
  EXPECT_EQ(lock_fetches(item->quarn_native_id().quarn_id), 0u);
}

TEST_F(OlvecEventDataSourceTest, AControlEntryIsStoredAndScheduledAndYieldsNoItem) {
  auto& source = make_source();
  service->append_control_entry(alice, "2026-12-16T10:00:00Z", 3600);
  source.get_next_scanned_item();
  ASSERT_TRUE(monitor_event_.wait(Seconds(20.0)));
  // The entry arrives through the long-poll thread, so it may take several calls until it is
  // scheduled. None of these calls may hand out an item for it.
  for (int i = 0; i < 5 && !source.control_event_processor().scheduled_time("GATv2"); ++i) {
    EXPECT_NE(source.get_next_scanned_item().next, DataSource::Next::Item);
    monitor_event_.wait(Seconds(10.0));
  }
  EXPECT_TRUE(source.control_event_processor().scheduled_time("GATv2"));
  // Read from the database itself, to show that the entry was stored once as well as scheduled.
  EXPECT_EQ(DBModel::db()->fetch_all("SELECT COUNT(*) FROM control_event").front()[0].as_int64(), 1);
}

TEST_F(OlvecEventDataSourceTest, AnOutOfDateAnswerStartsAFullListing) {
  auto& source = make_source();
  service->set_notifier_mode(local_service::NotifierMode::out_of_date);
  // The notifier's answer reaches the source through its thread, so the loop calls and waits until
  // the scan has been asked for, ten times at most.
  for (int i = 0; i < 10 && scans_.empty(); ++i) {
    source.get_next_scanned_item();
    monitor_event_.wait(Seconds(10.0));
  }
  EXPECT_EQ(scans_, std::vector<std::string>{"MessageOutOfDate"});
  EXPECT_TRUE(busy_);
}

// The known id is 12. An event at 12 is not later and gives null; one at 13 passes and raises the
// known id to 13, so a repeat of it would be stale in turn.
TEST_F(OlvecEventDataSourceTest, StaleFileEventsAreDroppedBySequenceId) {
  auto builder = make_builder();
  const auto id = cloud_file_id("F");
  sequence_ids_.set(id, 12);
  EXPECT_EQ(builder->generate_quarn_scanned_item(*file_event(id, "ITEM_UPLOAD", 12)), nullptr);
  const auto item = builder->generate_quarn_scanned_item(*file_event(id, "ITEM_UPLOAD", 13));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sequence_id(), 13);
  EXPECT_EQ(sequence_ids_.get(id), 13);
}

TEST_F(OlvecEventDataSourceTest, FilesTakeTheirLowestActiveLockAndFoldersNone) {
  auto builder = make_builder();
  // L9 is added before L3, so getting L3 shows that the lowest lock id decides and not the order
  // of arrival.
  store_->quarn_lock_items().add_lock_to_lock_item_cache("F", LockState{"L9", "u"});
  store_->quarn_lock_items().add_lock_to_lock_item_cache("F", LockState{"L3", "v"});
  const auto file = builder->generate_quarn_scanned_item(*file_event(cloud_file_id("F"), "ITEM_UPLOAD", 1));
  EXPECT_EQ(file->native_state()->lock_state(), (LockState{"L3", "v"}));
  // A move is used on purpose: for a file it triggers a lock fetch, for a folder it must not.
  const auto folder_event = std::make_shared<const QuarnItemOlvecEvent>(
      nlohmann::json{{"type", "event"}, {"event_type", "ITEM_MOVE"}, {"source", {{"type", "folder"}, {"id", "D"}}}}, 1,
      cloud_state(cloud_folder_id("D"), "d"));
  const auto folder = builder->generate_quarn_scanned_item(*folder_event);
  EXPECT_EQ(folder->native_state()->lock_state(), std::nullopt);
  EXPECT_TRUE(service->requests().empty() || lock_fetches("D") == 0);
}

TEST_F(OlvecEventDataSourceTest, ALockEventTakesTheHeldStateFirstThenTheShadowAndIsCreatedOnce) {
  auto builder = make_builder();
  const auto f = cloud_file_id("F");
  // The shadow supplies the file's state and the map its sequence id, 40. The item made from the
  // lock event has to combine the two with the new lock.
  shadow_[f] = cloud_state(f, "shadow.txt");
  sequence_ids_.set(f, 40);
  const LockState lock{"L1", "u"};

  const auto from_shadow = builder->generate_quarn_scanned_item(*lock_event(f, "LOCK_CREATE", lock));
  ASSERT_TRUE(from_shadow);
  EXPECT_EQ(from_shadow->native_state()->name(), "shadow.txt");
  EXPECT_EQ(from_shadow->native_state()->lock_state(), lock);
  EXPECT_EQ(from_shadow->sequence_id(), 40);
  // Created once: a repeated creation is stale.
  EXPECT_EQ(builder->generate_quarn_scanned_item(*lock_event(f, "LOCK_CREATE", lock)), nullptr);

  // The shadow still has the file, so the name "held.txt" below proves that the held item is asked
  // first.
  held_[f] = test_support::cloud_item(f, 41, "held.txt");
  // The destroying event gives no owner, so the cached lock is found by its id alone. Once it is
  // gone, the same event has nothing to remove and gives null.
  const auto from_held = builder->generate_quarn_scanned_item(*lock_event(f, "LOCK_DESTROY", LockState{"L1", std::nullopt}));
  ASSERT_TRUE(from_held);
  EXPECT_EQ(from_held->native_state()->name(), "held.txt");
  EXPECT_EQ(from_held->native_state()->lock_state(), std::nullopt);
  EXPECT_EQ(builder->generate_quarn_scanned_item(*lock_event(f, "LOCK_DESTROY", LockState{"L1", std::nullopt})), nullptr);

  // A file neither held nor in the shadow: nothing comes out, but the cache learns the lock.
  const auto unknown = cloud_file_id("U");
  EXPECT_EQ(builder->generate_quarn_scanned_item(*lock_event(unknown, "LOCK_CREATE", LockState{"L2", "u"})), nullptr);
  // The lock is kept although no item came out, so that an event for the file itself can pick it
  // up later.
  EXPECT_EQ(store_->quarn_lock_items().get_locks_on_file("U"), (std::vector<LockState>{{"L2", "u"}}));
  // A creation that names no file is dropped.
  EXPECT_EQ(builder->generate_quarn_scanned_item(*lock_event(std::nullopt, "LOCK_CREATE", LockState{"L4", "u"})),
            nullptr);
}

TEST_F(OlvecEventDataSourceTest, AMovedFileHasItsLockFetchedAndThreeFailuresRaise) {
  const auto folder = service->create_folder(alice, 0, "docs");
  const auto uploaded = service->upload_file(alice, 0, "m.txt", "x");
  // The upload answer may be a list under "entries" or the file itself, so the id is looked for in
  // either place.
  const std::string file_id = uploaded.contains("entries") ? uploaded["entries"][0]["id"].get<std::string>()
                                                           : uploaded["id"].get<std::string>();
  service->lock(alice, std::stoll(file_id));
  auto builder = make_builder();
  const auto id = cloud_file_id(file_id);
  // A stale cached lock of the file goes; the fetched one comes.
  store_->quarn_lock_items().add_lock_to_lock_item_cache(file_id, LockState{"old", "u"});
  // Clears the log, so that the count below covers this one build only.
  service->clear_requests();
  const auto item = builder->generate_quarn_scanned_item(*file_event(id, "ITEM_MOVE", 5));
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->native_state()->lock_state());
  // The cached lock "old" belongs to "u", so finding alice as the owner shows that the lock was
  // fetched.
  EXPECT_EQ(item->native_state()->lock_state()->owner_id, std::to_string(alice));
  EXPECT_EQ(lock_fetches(file_id), 1u);
  // Exactly one lock is left: the fetched one replaced the cached one and was not added beside it.
  const auto locks = store_->quarn_lock_items().get_locks_on_file(file_id);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0], *item->native_state()->lock_state());

  // One refusal for each attempt the builder makes. The event has sequence id 6, above the 5 of
  // the move, so it is not dropped as stale before the fetch.
  for (int i = 0; i < 3; ++i) refuse_next("GET", "/2.0/files/" + file_id);
  service->clear_requests();
  EXPECT_THROW(builder->generate_quarn_scanned_item(*file_event(id, "ITEM_UNDELETE_VIA_TRASH", 6)),
               OlvecScannedItemBuildFailure);
  // Three fetches and no fourth: the exception comes after the last refusal.
  EXPECT_EQ(lock_fetches(file_id), 3u);
  (void)folder;
}

}  // namespace
}  // namespace quarn
