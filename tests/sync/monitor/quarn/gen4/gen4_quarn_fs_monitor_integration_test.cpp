// The mirror mode's cloud monitor against the loopback service over real HTTPS, with the real
// cloud queue, last-sync store and state store: a first start lists the account into sync events,
// a restart goes on from the stored feed position without listing, and the store cleaning never
// closes a lock cycle with the queue while executors change events.
#include "sync/monitor/quarn/gen4/gen4_quarn_fs_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue.h"
#include "util/tracking_number/tracking_number.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "sync/scanner/quarn/feed_fixture.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::cloud_folder_id;
using test_support::kLocal;
using test_support::kQuarn;

const std::string kListingPath = "/2.0/folders/0/items";

// The real cloud queue as the monitor's pipeline sees it.
class QueueContract final : public SyncEventQueueContract {
 public:
  explicit QueueContract(std::shared_ptr<SyncEventQueue> queue) : queue_(std::move(queue)) {}
  void add_sync_event(std::shared_ptr<SyncEvent> sync_event) override { queue_->add_sync_event(sync_event); }
  bool has_work() const override { return queue_->has_work(); }

 private:
  std::shared_ptr<SyncEventQueue> queue_;
};

std::set<std::string> quarn_ids(const std::set<ItemID>& ids) {
  std::set<std::string> out;
  for (const ItemID& id : ids) out.insert(std::get<QuarnNativeID>(id).quarn_id);
  return out;
}

class Gen4QuarnFSMonitorTest : public test_support::FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    tracking_number::configure(8);
    set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
    lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                          {kQuarn, QuarnItemState::kClassName}),
                  (dir_ / "sync.db").string());
    PersistentState::init_class();
    ControlEventCurrentVersion::init_class();
    test_support::persist_roots(*lsis_, kLocal, kQuarn, LocalNativeID{500, NativeItemType::FOLDER});
    new_queue();
  }
  void TearDown() override {
    stop_monitor();
    queue_.reset();
    lsis_.reset();
    QuarnMonitorStateDBModel::close();
    DBModel::close();
    FeedServiceTest::TearDown();
  }

  void new_queue() {
    queue_ = SyncEventQueue::create(kQuarn);
    contract_ = std::make_unique<QueueContract>(queue_);
  }

  Gen4QuarnFSMonitor& make_monitor() {
    auto builder = std::make_shared<Gen4QuarnNativeStateBuilder>(cloud_folder_id("0"));
    ControlEventProcessorOptions control;
    control.sleep = [](std::chrono::seconds, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    };
    std::shared_ptr<SyncEventQueue> queue = queue_;
    monitor_ = std::make_unique<Gen4QuarnFSMonitor>(Gen4QuarnFSMonitorArguments{
        .quarn = {.monitor = FSMonitorArguments{.adapter_id = kQuarn,
                                                .last_sync_item_store = *lsis_,
                                                .sync_event_queue = *contract_,
                                                .executor_activity = activity_,
                                                .state_store = state_store_,
                                                .root_item_id = ItemID(cloud_folder_id("0")),
                                                .id_mapper = std::make_unique<QuarnNativeIDItemIDMapper>(),
                                                .to_native_state = to_native_state},
                  .api = api,
                  .monitor_db_path = (dir_ / "monitor_state.db").string(),
                  .codec = std::make_shared<QuarnNativeStateTableCodec>(),
                  .items_with_pending_sync_events = [queue] { return queue->items_with_pending_sync_events(); }},
        .olvec_native_states = std::make_shared<QuarnOlvecNativeStateSource>(
            builder, [this] { return std::optional<std::string>(std::to_string(alice)); }),
        .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder),
        .api_url = service->api_url(),
        .stream_options = QuarnOlvecStreamOptions{200, realtime_options()},
        .control_event_options = std::move(control),
    });
    monitor_->initialize();
    ItemStatusTracker::init_shared_instance(
        test_support::shadow_arguments(*monitor_, std::make_shared<test_support::RecordingRefresher>()));
    return *monitor_;
  }
  void stop_monitor() {
    if (monitor_ && monitor_->has_started()) monitor_->control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
    monitor_.reset();
    ItemStatusTracker::reset_shared_instance();
    QuarnMonitorStateDBModel::close();
  }
  std::set<std::string> pending() const { return quarn_ids(queue_->items_with_pending_sync_events()); }
  std::size_t listing_requests() const { return requests_to(kListingPath).size(); }
  std::string id_of(const nlohmann::json& item) const { return item["id"].get<std::string>(); }

  quarn::testing::TempDir dir_;
  std::optional<LastSyncItemStore> lsis_;
  ExecutorActivity activity_{kQuarn};
  NoOpStateStore state_store_{kQuarn};
  std::shared_ptr<SyncEventQueue> queue_;
  std::unique_ptr<QueueContract> contract_;
  std::unique_ptr<Gen4QuarnFSMonitor> monitor_;
};

TEST_F(Gen4QuarnFSMonitorTest, AFirstStartListsIntoSyncEventsAndARestartGoesOnFromTheStoredPosition) {
  const auto folder = service->create_folder(alice, 0, "A");
  const auto inner = service->upload_file(alice, std::stoll(id_of(folder)), "a.txt", "a");
  const auto top = service->upload_file(alice, 0, "top.txt", "t");
  const std::set<std::string> listed = {id_of(folder), id_of(inner), id_of(top)};

  make_monitor().control(SyncControl::START);
  ASSERT_TRUE(wait_until([&] { return pending() == listed; }, std::chrono::seconds(60))) << pending().size();
  EXPECT_EQ(listing_requests(), 1u);
  ASSERT_TRUE(wait_until([&] {
    return monitor_->with_state_store([](QuarnMonitorStateStore& s) { return s.olvec_stream_position().has_value(); });
  }));
  stop_monitor();

  // A restart on the same databases: no listing; what was taken and not yet synced comes again, and
  // a new change on the service arrives through the feed.
  new_queue();
  make_monitor().control(SyncControl::START);
  const auto later = service->upload_file(alice, 0, "later.txt", "l");
  std::set<std::string> expected = listed;
  expected.insert(id_of(later));
  ASSERT_TRUE(wait_until([&] { return pending() == expected; }, std::chrono::seconds(60))) << pending().size();
  EXPECT_EQ(listing_requests(), 1u) << "the restart did not list the account";
}

// Executors change events of the cloud queue (queue lock, then the store lock through the event
// notification) while the scanner's idle notices clean the store. A cleaning that took the store
// lock before asking the queue would close a cycle (the rank checker of debug builds aborts on it;
// otherwise the threads hang until the watchdog below fails the test).
TEST_F(Gen4QuarnFSMonitorTest, StoreCleaningAndExecutorsNeverWaitForEachOther) {
  service->set_notifier_mode(local_service::NotifierMode::hold);
  auto& monitor = make_monitor();
  std::atomic<bool> stop{false};
  auto executor = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) {
      const QuarnItemID id(std::to_string(10000 + i), ItemType::FILE);
      auto state = QuarnItemState::make({.item_id = id, .item_type = ItemType::FILE,
                                         .parent_item_id = QuarnItemID("0", ItemType::FOLDER),
                                         .name = "f" + std::to_string(i), .owner_id = "owner",
                                         .checksum = std::string("sha"), .size = 1, .is_deleted = false});
      auto event = SyncEvent::create(kQuarn, SyncEventType::CREATE, state);
      queue_->put_sync_event(event);
      for (const auto& taken : queue_->get_executable_sync_events(SyncEventExecutorType::FILE_CONTENT_SYNC_EVENTS)) {
        queue_->update_sync_event(taken, SyncEventState(SyncEventState::SUCCEEDED));
      }
      for (const auto& taken : queue_->get_executable_sync_events(SyncEventExecutorType::COMMAND_SYNC_EVENTS)) {
        queue_->update_sync_event(taken, SyncEventState(SyncEventState::SUCCEEDED));
      }
    }
    stop.store(true);
  });
  auto idle_notices = std::async(std::launch::async, [&] {
    int rounds = 0;
    while (!stop.load() || rounds < 400) {
      monitor.clear_monitor_state_store_if_needed();
      monitor.with_state_store([](QuarnMonitorStateStore& s) { return s.persist_monitor_state(std::string("p")); });
      ++rounds;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  if (executor.wait_until(deadline) != std::future_status::ready ||
      idle_notices.wait_until(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the store cleaning and an executor wait for each other";
    std::_Exit(1);  // the hung threads cannot be joined
  }
  executor.get();
  idle_notices.get();
  EXPECT_FALSE(queue_->has_work());
}

}  // namespace
}  // namespace quarn
