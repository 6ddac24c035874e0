// The drive mode's cloud monitor with the fake drive (a real child process on the drive channel)
// and the loopback service over real HTTPS, with the real cloud queue, last-sync store and state
// store: the drive's folder requests become listings and sync events, the drive's fetched folders
// are followed once it is ready, folders the engine creates or deletes join and leave the followed
// set, and the listener ends with its monitor without disturbing the next one.
#include "sync/monitor/quarn/morvik/morvik_quarn_fs_monitor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ipc/fake_drive.h"
#include "ipc/morvik_ipc.h"
#include "support/item_status_sides.h"
#include "support/last_sync_store_samples.h"
#include "support/quarn_native_state_samples.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/item_state_to_native_state.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_event_queue.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/scanner/quarn/feed_fixture.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/quarn_monitor_state.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::cloud_folder_id;
using test_support::kLocal;
using test_support::kQuarn;

// Passes both calls straight to the real queue, so events the monitor hands over can be read back
// from queue_ by the fixture. It shares ownership of the queue, which therefore stays alive as
// long as this wrapper does, whatever the fixture does with its own pointer.
class QueueContract final : public SyncEventQueueContract {
 public:
  explicit QueueContract(std::shared_ptr<SyncEventQueue> queue) : queue_(std::move(queue)) {}
  void add_sync_event(std::shared_ptr<SyncEvent> sync_event) override { queue_->add_sync_event(sync_event); }
  bool has_work() const override { return queue_->has_work(); }

 private:
  std::shared_ptr<SyncEventQueue> queue_;
};

// Keeps just the id text, so two ids with the same text become one entry. An ItemID that holds
// anything but a QuarnNativeID makes std::get throw, which fails the test.
std::set<std::string> quarn_ids(const std::set<ItemID>& ids) {
  std::set<std::string> out;
  for (const ItemID& id : ids) out.insert(std::get<QuarnNativeID>(id).quarn_id);
  return out;
}

class MorvikQuarnFSMonitorTest : public test_support::FeedServiceTest {
 protected:
  // The base SetUp must run first: the service's port and the session options used below come from
  // it. The api is then replaced by one in drive mode, and the stores are opened before the roots
  // are written into them.
  void SetUp() override {
    FeedServiceTest::SetUp();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.clock = network_clock;
    // A constant in place of a random number keeps whatever the network layer derives from it the
    // same on every run.
    options.random = [] { return 0.5; };
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    api = std::make_shared<QuarnServerAPI>([] {}, [](const std::string&) {}, false,
                                           QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(token),
                                                                 .network = std::make_shared<NetworkLayer>(options),
                                                                 .mode = &QuarnServerAPIMode::drive()});
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  (dir_ / "sync.db").string());
    PersistentState::init_class();
    ControlEventCurrentVersion::init_class();
    // The root pair has to be in the last-sync store before a monitor is built on it; the local
    // root gets the id 500.
    test_support::persist_roots(*lsis_, kLocal, kQuarn, LocalNativeID{500, NativeItemType::FOLDER});
    queue_ = SyncEventQueue::create(kQuarn);
    contract_ = std::make_unique<QueueContract>(queue_);
    ipc_ = std::make_unique<ipc::MorvikIPC>(ipc::MorvikQueues{}, nullptr, drive_.options());
  }
  // The monitor goes first because it was built with references to the store and the contract and
  // with the request queue of ipc_. The database models are closed after their users are gone and
  // before the base class takes the service down.
  void TearDown() override {
    stop_monitor();
    ipc_.reset();
    queue_.reset();
    lsis_.reset();
    QuarnMonitorStateDBModel::close();
    DBModel::close();
    FeedServiceTest::TearDown();
  }

  // Builds and initializes a monitor but does not start it; tests that need its threads send START
  // themselves. The monitor database path is the same on each call, so a second monitor in one
  // test opens the database the first one left. Call stop_monitor before building another.
  MorvikQuarnFSMonitor& make_monitor() {
    auto builder = std::make_shared<QuarnNativeStateBuilder>(cloud_folder_id("0"));
    ControlEventProcessorOptions control;
    // Ignores the requested duration and blocks until a stop is requested: the predicate is
    // constantly false, so the stop token is the one thing that ends the wait. Control event
    // processing thus gets no further than its first sleep, and stopping the monitor still wakes
    // it at once.
    control.sleep = [](std::chrono::seconds, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    };
    // The queue and the client are copied into locals so that the callbacks below hold their own
    // shared pointers. The client callback therefore stays callable after a test has reset ipc_.
    std::shared_ptr<SyncEventQueue> queue = queue_;
    std::shared_ptr<ipc::MorvikClient> client = ipc_->morvik_client();
    monitor_ = std::make_unique<MorvikQuarnFSMonitor>(MorvikQuarnFSMonitorArguments{
        .quarn = {.monitor = FSMonitorArguments{.adapter_id = kQuarn,
                                                .last_sync_item_store = *lsis_,
                                                .sync_event_queue = *contract_,
                                                .executor_activity = activity_,
                                                .state_store = state_store_,
                                                .root_item_id = ItemID(cloud_folder_id("0")),
                                                .id_mapper = std::make_unique<QuarnNativeIDItemIDMapper>(),
                                                .to_native_state = to_native_state},
                  .api = api,
                  .monitor_db_path = (dir_.path() / "monitor_state.db").string(),
                  .codec = std::make_shared<QuarnNativeStateTableCodec>(),
                  .items_with_pending_sync_events = [queue] { return queue->items_with_pending_sync_events(); }},
        .olvec_native_states = std::make_shared<QuarnOlvecNativeStateSource>(
            builder, [this] { return std::optional<std::string>(std::to_string(alice)); }),
        .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder),
        .stream_options = QuarnOlvecStreamOptions{200, realtime_options()},
        .msync_request_queue = ipc_->msync_request_queue(),
        .msynced_folders =
            [client] {
              std::vector<std::string> folders;
              // The folder list comes back through the reference argument, so the call has to
              // finish before folders is returned.
              client->morvik([&](ipc::morvik::SyncToMorvikClient& c) { c.getMsyncedFolders(folders); });
              return folders;
            },
        .user_id = [this] { return std::optional<std::string>(std::to_string(alice)); },
        .control_event_options = std::move(control),
    });
    monitor_->initialize();
    // The tracker is process-wide and built from this monitor, so it is set up after the monitor
    // is initialized, and stop_monitor resets it again.
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor_, std::make_shared<test_support::RecordingRefresher>()));
    return *monitor_;
  }
  // Can be called twice, as happens when a test stops its monitor and TearDown follows: the second
  // call finds monitor_ null. STOP is sent just to a started monitor, since some tests never start
  // theirs, and it waits for the threads to end before the monitor is destroyed and the database
  // closed.
  void stop_monitor() {
    if (monitor_ && monitor_->has_started()) monitor_->control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
    QuarnMonitorStateDBModel::close();
  }
  // Nothing in these tests takes events out of the queue, so this set grows over a test, and
  // expectations must include the ids of earlier steps.
  std::set<std::string> pending() const { return quarn_ids(queue_->items_with_pending_sync_events()); }
  static std::string id_of(const nlohmann::json& item) { return item["id"].get<std::string>(); }
  // The service calls take numeric ids while its JSON answers carry them as text; std::stoll
  // throws if the text does not start with a number.
  static local_service::Id number_of(const nlohmann::json& item) { return std::stoll(id_of(item)); }
  // Needs a monitor: monitor_ is dereferenced without a check, so do not call this after
  // stop_monitor.
  bool follows(const std::string& folder) const {
    return monitor_->msync_folders().contains(cloud_folder_id(folder));
  }

  // Declared first and so destroyed last, after the members that keep databases in this folder.
  quarn::testing::TempDir dir_;
  ipc::test::FakeDrive drive_;
  std::unique_ptr<ipc::MorvikIPC> ipc_;
  std::optional<LastSyncItemStore> lsis_;
  ExecutorActivity activity_{kQuarn};
  NoOpStateStore state_store_{kQuarn};
  std::shared_ptr<SyncEventQueue> queue_;
  std::unique_ptr<QueueContract> contract_;
  // Declared last and so destroyed first, before the store, the activity, the state store and the
  // contract it was given by reference.
  std::unique_ptr<MorvikQuarnFSMonitor> monitor_;
};

TEST_F(MorvikQuarnFSMonitorTest, TheDrivesFolderRequestsBecomeListingsAndSyncEvents) {
  const auto folder = service->create_folder(alice, 0, "Docs");
  const auto inner = service->upload_file(alice, number_of(folder), "a.txt", "a");
  const auto top = service->upload_file(alice, 0, "top.txt", "t");
  auto& monitor = make_monitor();
  monitor.control(SyncControl::START);
  // The listener serves the drive's requests, so the first command waits until it runs.
  ASSERT_TRUE(wait_until([&] { return monitor.has_running_listener(); }));

  drive_.command("fetch 0 9");
  // a.txt is left out because it lies in Docs: fetching folder 0 lists its direct children, not
  // the levels below.
  const std::set<std::string> in_root = {id_of(folder), id_of(top)};
  ASSERT_TRUE(wait_until([&] { return pending() == in_root; }, std::chrono::seconds(60))) << pending().size();
  EXPECT_TRUE(follows("0"));
  // Being listed is not enough to be followed; Docs joins the set once the drive fetches it, as
  // the next step shows.
  EXPECT_FALSE(follows(id_of(folder)));

  drive_.command("fetch " + id_of(folder) + " 5");
  std::set<std::string> all = in_root;
  // The two events of the root listing are still pending, so the expected set grows from two ids
  // to three here and to four after the upload below.
  all.insert(id_of(inner));
  ASSERT_TRUE(wait_until([&] { return pending() == all; }, std::chrono::seconds(60))) << pending().size();
  EXPECT_TRUE(follows(id_of(folder)));

  // A change inside a followed folder comes through the feed.
  const auto later = service->upload_file(alice, number_of(folder), "later.txt", "l");
  all.insert(id_of(later));
  ASSERT_TRUE(wait_until([&] { return pending() == all; }, std::chrono::seconds(60))) << pending().size();
  // The upload also has to be found in the recent event cache, which shows that it came through
  // the feed and not through another listing.
  ASSERT_TRUE(monitor.recent_olvec_event_cache()->look_up(test_support::cloud_file_id(id_of(later))));
}

TEST_F(MorvikQuarnFSMonitorTest, TheFoldersTheDriveHasFetchedAreFollowedOnceItIsReady) {
  {
    // The inner block closes the stream, so both lines are on disk before the drive is asked for
    // its folders.
    std::ofstream out(drive_.path() / "msynced");
    out << "f1\nf2\n";
  }
  auto& monitor = make_monitor();
  // Called directly on a monitor that was not started, so the result can be checked right away
  // without waiting.
  monitor.set_file_system_state();
  EXPECT_TRUE(drive_.has_line("getMsyncedFolders"));
  EXPECT_TRUE(follows("f1"));
  EXPECT_TRUE(follows("f2"));
  // Exactly the two reported folders: the root is not added on its own.
  EXPECT_EQ(monitor.msync_folders().size(), 2u);
  // A drive that cannot answer changes nothing.
  ipc_.reset();
  monitor.set_file_system_state();
  EXPECT_EQ(monitor.msync_folders().size(), 2u);
}

TEST_F(MorvikQuarnFSMonitorTest, FoldersTheEngineCreatesJoinTheFollowedSetAndLeaveItWhenDeleted) {
  auto& monitor = make_monitor();
  const auto created = service->create_folder(alice, 0, "Made here");
  auto state = QuarnNativeState::make({.native_id = cloud_folder_id(id_of(created)),
                                       .item_type = ItemType::FOLDER,
                                       .parent_native_id = cloud_folder_id("0"),
                                       .name = "Made here",
                                       .size = 0,
                                       .is_deleted = false,
                                       .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                       .owner_id = std::to_string(alice)});
  // The monitor is told of a folder the engine has made, with no START and no drive request, so
  // this call alone must add the folder to the followed set.
  monitor.create_native_state_from_opposite(state, 10);
  EXPECT_TRUE(follows(id_of(created)));

  NativeStateChanges deleted;
  // Just the changed field is set. The call returns true because the monitor holds this folder
  // from the create above; for the unknown folder further down it returns false.
  deleted.is_deleted = true;
  EXPECT_TRUE(monitor.modify_native_state_from_opposite(NativeID(cloud_folder_id(id_of(created))), deleted, 11));
  EXPECT_FALSE(follows(id_of(created)));

  // An echo for a folder the monitor does not hold also leaves it out.
  monitor.set_file_system_state();  // nothing: the drive reports no folders
  NativeStateChanges renamed;
  renamed.name = std::string("x");
  EXPECT_FALSE(monitor.modify_native_state_from_opposite(NativeID(cloud_folder_id("unknown")), renamed, 12));
  EXPECT_FALSE(follows("unknown"));
}

TEST_F(MorvikQuarnFSMonitorTest, TheListenerEndsWithItsMonitorAndTheNextMonitorServesTheDrive) {
  const auto folder = service->create_folder(alice, 0, "Docs");
  make_monitor().control(SyncControl::START);
  // Without this wait the stop could come before the listener runs, and the test would not show
  // that a running listener is ended.
  ASSERT_TRUE(wait_until([&] { return monitor_->has_running_listener(); }));
  // Only the monitor goes away; ipc_ and its request queue stay, so the next monitor listens on
  // the same queue and would meet anything left in it.
  stop_monitor();
  // The empty request that ended it is gone or skipped: the next monitor still serves the drive.
  auto& next = make_monitor();
  next.control(SyncControl::START);
  drive_.command("fetch 0 1");
  // The first monitor was sent no fetch, so the event for Docs can come only from the second one
  // serving this command. Checking for that one id is enough here, as the content of a listing is
  // covered by the first test.
  ASSERT_TRUE(wait_until([&] { return pending().contains(id_of(folder)); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace quarn
