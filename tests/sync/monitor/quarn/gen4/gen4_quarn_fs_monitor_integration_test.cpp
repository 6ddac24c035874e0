// The mirror mode's cloud monitor against the loopback service over real HTTPS, with the real
// cloud queue, last-sync store and state store: a first start lists the account into sync events,
// a restart goes on from the stored feed position without listing, and the store cleaning never
// closes a lock cycle with the queue while executors change events.
#include "sync/monitor/quarn/gen4/gen4_quarn_fs_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/item_status_sides.h"
#include "support/last_sync_store_samples.h"
#include "support/quarn_native_state_samples.h"
#include "support/local_fs_test_support.h"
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

extern char** environ;

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::cloud_folder_id;
using test_support::kLocal;
using test_support::kQuarn;

const std::string kListingPath = "/2.0/folders/0/items";

// The real cloud queue as the monitor's pipeline sees it; with a journal, every event handed to it
// is also written there (its item's quarn id, one line, synced to disk) before the queue gets it.
class QueueContract final : public SyncEventQueueContract {
 public:
  explicit QueueContract(std::shared_ptr<SyncEventQueue> queue, std::string journal = {}) : queue_(std::move(queue)) {
    if (!journal.empty()) journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  ~QueueContract() override {
    if (journal_fd_ >= 0) ::close(journal_fd_);
  }
  void add_sync_event(std::shared_ptr<SyncEvent> sync_event) override {
    const std::string id = std::get<QuarnNativeID>(*sync_event->source_item_id()).quarn_id;
    {
      std::lock_guard lock(mutex_);
      ++added_[id];
    }
    if (journal_fd_ >= 0) {
      const std::string line = id + "\n";
      if (::write(journal_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      ::fsync(journal_fd_);
    }
    queue_->add_sync_event(sync_event);
  }
  bool has_work() const override { return queue_->has_work(); }
  std::map<std::string, int> added() const {
    std::lock_guard lock(mutex_);
    return added_;
  }

 private:
  std::shared_ptr<SyncEventQueue> queue_;
  int journal_fd_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, int> added_;
};

constexpr const char* kChildVariable = "QUARN_CLOUD_MONITOR_CHILD";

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

  void new_queue(std::string journal = {}) {
    queue_ = SyncEventQueue::create(kQuarn);
    contract_ = std::make_unique<QueueContract>(queue_, std::move(journal));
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
                  .monitor_db_path = (db_dir() / "monitor_state.db").string(),
                  .codec = std::make_shared<QuarnNativeStateTableCodec>(),
                  .items_with_pending_sync_events = [queue] { return queue->items_with_pending_sync_events(); },
                  .acquire_queue_lock = [queue] { return queue->acquire_queue_lock(); },
                  .before_store_cleaning =
                      [this] {
                        if (before_store_cleaning_) before_store_cleaning_();
                      }},
        .olvec_native_states = std::make_shared<QuarnOlvecNativeStateSource>(
            builder, [this] { return std::optional<std::string>(std::to_string(alice)); }),
        .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder),
        .api_url = api_url(),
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

  std::filesystem::path db_dir() const { return db_dir_override_.empty() ? dir_.path() : db_dir_override_; }

  // The child's connection to the parent's service (what the fixture's SetUp does against its own).
  struct ChildService {
    std::string api_url, upload_url, base_url;
    int port = 0;
  };
  void connect_to_child_service() {
    child_overrides_.push_back(
        std::make_unique<ScopedConfigurationOverride>("api.url", ConfigValue(child_service_.api_url)));
    child_overrides_.push_back(
        std::make_unique<ScopedConfigurationOverride>("api.upload_url", ConfigValue(child_service_.upload_url)));
    child_overrides_.push_back(
        std::make_unique<ScopedConfigurationOverride>("api.ping_url", ConfigValue(child_service_.base_url + "ping")));
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", child_service_.port)};
    api = std::make_shared<QuarnServerAPI>([] {}, [](const std::string&) {}, false,
                                           QuarnServerAPIOptions{.session = std::make_shared<test_support::FixedToken>(token),
                                                                 .network = std::make_shared<NetworkLayer>(options),
                                                                 .mode = &QuarnServerAPIMode::gen4()});
  }
  std::string api_url() const { return service ? service->api_url() : child_service_.api_url; }

  quarn::testing::TempDir dir_;
  std::filesystem::path db_dir_override_;
  ChildService child_service_;
  std::vector<std::unique_ptr<ScopedConfigurationOverride>> child_overrides_;
  std::optional<LastSyncItemStore> lsis_;
  ExecutorActivity activity_{kQuarn};
  NoOpStateStore state_store_{kQuarn};
  std::shared_ptr<SyncEventQueue> queue_;
  std::unique_ptr<QueueContract> contract_;
  std::unique_ptr<Gen4QuarnFSMonitor> monitor_;
  std::function<void()> before_store_cleaning_;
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

// The pipeline hands an event to the cloud queue and goes idle while the store cleaning runs,
// after the cleaning has read the queue's items and before it takes the store lock. The cleaning
// keeps the queue locked until the store is cleared, so the event waits for it: an item never has
// an event in the queue while its rows are being cleared.
TEST_F(Gen4QuarnFSMonitorTest, AnEventHandedOverDuringTheStoreCleaningNeverLosesItsItemsRows) {
  auto& monitor = make_monitor();
  const QuarnNativeID id = test_support::cloud_file_id("777");
  monitor.with_state_store([&](QuarnMonitorStateStore& store) {
    store.add_scanned_item(test_support::cloud_item(id, 1));
    return store.persist_monitor_state(std::string("p"));
  });
  const auto stored = [&] {
    return monitor.with_state_store([&](QuarnMonitorStateStore& store) {
      const auto items = store.scanned_items();
      return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item->quarn_native_id() == id; });
    });
  };
  ASSERT_TRUE(stored());
  auto event = SyncEvent::create(kQuarn, SyncEventType::CREATE,
                                 QuarnItemState::make({.item_id = QuarnItemID("777", ItemType::FILE),
                                                       .item_type = ItemType::FILE,
                                                       .parent_item_id = QuarnItemID("0", ItemType::FOLDER),
                                                       .name = "a.txt", .owner_id = "owner",
                                                       .checksum = std::string("sha"), .size = 1,
                                                       .is_deleted = false}));
  RankedRecursiveMutex* queue_mutex = queue_->acquire_queue_lock().mutex();
  bool cleaning_reached_the_store = false;
  bool queued_during_cleaning = false;
  before_store_cleaning_ = [&] {
    cleaning_reached_the_store = true;
    // The pipeline's thread hands the event over if the queue lets it now; otherwise it would wait
    // for the cleaning (this thread) to finish.
    std::async(std::launch::async, [&] {
      std::unique_lock lock(*queue_mutex, std::try_to_lock);
      if (!lock.owns_lock()) return;
      contract_->add_sync_event(event);
      queued_during_cleaning = true;
    }).get();
  };
  monitor.clear_monitor_state_store_if_needed();
  ASSERT_TRUE(cleaning_reached_the_store);
  if (queued_during_cleaning) {
    EXPECT_TRUE(stored()) << "the rows of an item were cleared while its event was in the queue";
  }
  EXPECT_FALSE(queued_during_cleaning) << "an event reached the queue while the store cleaning ran";
}

// ---- A monitor in a child process, killed mid-feed

// The child's side: a monitor over the databases of the folder the parent names, against the
// parent's service, journalling every event it hands to its queue; it runs until it is killed.
// Run only as the parent's child (the variable names the folder).
class Gen4QuarnFSMonitorChild : public Gen4QuarnFSMonitorTest {
 protected:
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(Gen4QuarnFSMonitorChild, RunsUntilKilled) {
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of KillingTheMonitorMidFeedLosesAndRepeatsNothing";
  const std::filesystem::path dir(folder);
  const auto read = [&](const char* name) { return test_support::file_contents(dir / name); };
  ca_file = (dir / "ca.pem").string();
  token = read("token");
  child_service_ = {read("api_url"), read("upload_url"), read("base_url"), std::stoi(read("port"))};
  alice = std::stoll(read("alice"));
  connect_to_child_service();
  tracking_number::configure(8);
  set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
  lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                        {kQuarn, QuarnItemState::kClassName}),
                (dir / "sync.db").string());
  PersistentState::init_class();
  ControlEventCurrentVersion::init_class();
  db_dir_override_ = dir;
  new_queue((dir / "journal").string());
  make_monitor().control(SyncControl::START);
  for (;;) ::pause();
}

TEST_F(Gen4QuarnFSMonitorTest, KillingTheMonitorMidFeedLosesAndRepeatsNothing) {
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.insert(id_of(service->upload_file(alice, 0, "listed-" + std::to_string(i), "l")));
  std::filesystem::path child_dir = dir_.path();
  const auto write = [&](const char* name, const std::string& text) { std::ofstream(child_dir / name) << text; };
  service->write_ca_file(child_dir / "ca.pem");
  write("token", token);
  write("api_url", service->api_url());
  write("upload_url", service->upload_url());
  write("base_url", service->base_url());
  write("port", std::to_string(service->port()));
  write("alice", std::to_string(alice));
  lsis_.reset();
  DBModel::close();

  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) texts.emplace_back(*entry);
  texts.push_back(std::string(kChildVariable) + "=" + child_dir.string());
  std::vector<char*> environment;
  for (auto& text : texts) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=Gen4QuarnFSMonitorChild.RunsUntilKilled";
  char* arguments[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environment.data()), 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  const auto journal_lines = [&] {
    std::ifstream in(child_dir / "journal");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // Changes keep coming while the child takes them; it is killed in the middle.
  bool killed = false;
  for (int i = 0; i < 40; ++i) {
    ids.insert(id_of(service->upload_file(alice, 0, "fed-" + std::to_string(i), "f")));
    if (i == 20) {
      ASSERT_TRUE(wait_until([&] { return journal_lines() >= 10; }, std::chrono::seconds(60))) << journal_lines();
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
      killed = info.si_code == CLD_KILLED;
    }
  }
  ::close(pidfd);
  ASSERT_TRUE(killed);
  EXPECT_LT(journal_lines(), ids.size()) << "the child was killed before it had seen every change";

  // A restart on the same databases: every change becomes exactly one event.
  lsis_.emplace(PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName},
                                                        {kQuarn, QuarnItemState::kClassName}),
                (dir_ / "sync.db").string());
  PersistentState::init_class();
  ControlEventCurrentVersion::init_class();
  new_queue();
  make_monitor().control(SyncControl::START);
  ASSERT_TRUE(wait_until([&] { return pending() == ids; }, std::chrono::seconds(60))) << pending().size();
  for (const auto& [id, count] : contract_->added()) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace quarn
