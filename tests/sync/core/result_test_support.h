// For tests of the sync event results and the retry condition manager: the two sides of the
// engine core with real queues (local and cloud), a real last-sync item store, a real sync folder on
// disk for the local side, and in-memory stand-ins for the monitors and the per-side sync
// operations. The local side's rename is a real rename in the sync folder (never replacing an
// item); the cloud side's answers are scripted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/item_does_not_exist.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "support/db_test_support.h"
#include "support/last_sync_store_samples.h"
#include "support/sync_side_api_stub.h"
#include "support/temp_dir.h"
#include "sync/core/item_access_failures.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_queue_test_support.h"
#include "sync/core/sync_event_result.h"
#include "sync/core/sync_side_api.h"
#include "sync/core/sync_side_monitor.h"

namespace quarn::test_support {

// A side's monitor: a work flag, the paths and native ids of items, the native states at locations.
class FakeSideMonitor final : public SyncSideMonitor {
 public:
  bool has_work() const override { return work.load(); }
  std::string get_path_for_item_id(const ItemID& item_id) const override {
    std::lock_guard guard(mutex_);
    const auto found = paths_.find(item_id);
    if (found == paths_.end()) throw ItemDoesNotExist("specified item_id does not exist");
    return found->second;
  }
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const override {
    std::lock_guard guard(mutex_);
    const auto found = native_ids_.find(item_id);
    return found == native_ids_.end() ? std::nullopt : std::optional<NativeID>(found->second);
  }
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const ItemID& parent_item_id, std::string_view name) const override {
    std::lock_guard guard(mutex_);
    std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> found;
    for (const auto& [parent, item_id, state] : located_)
      if (parent == parent_item_id && state->name() == name) found.emplace_back(item_id, state);
    if (found.empty()) throw logical_item_shadow::ItemNotFoundNoItem("No items at location");
    return found;
  }
  void start_palisor_change_failure_recovery(const std::optional<NativeID>& old_native_id) override {
    std::lock_guard guard(mutex_);
    palisor_recoveries_.push_back(old_native_id);
  }

  void set_item(const ItemID& item_id, std::string path, std::optional<NativeID> native_id = std::nullopt) {
    std::lock_guard guard(mutex_);
    paths_[item_id] = std::move(path);
    if (native_id) native_ids_[item_id] = *native_id;
  }
  void add_at_location(const ItemID& parent, std::optional<ItemID> item_id, NativeStatePtr state) {
    std::lock_guard guard(mutex_);
    located_.emplace_back(parent, std::move(item_id), std::move(state));
  }
  std::vector<std::optional<NativeID>> palisor_recoveries() const {
    std::lock_guard guard(mutex_);
    return palisor_recoveries_;
  }

  std::atomic<bool> work{false};

 private:
  mutable std::mutex mutex_;
  std::map<ItemID, std::string> paths_;
  std::map<ItemID, NativeID> native_ids_;
  std::vector<std::tuple<ItemID, std::optional<ItemID>, NativeStatePtr>> located_;
  std::vector<std::optional<NativeID>> palisor_recoveries_;
};

// A side's sync operations: the owner's name, and a move that the test scripts (by default a success).
class FakeSideAPI final : public SyncSideAPIStub {
 public:
  using Move = std::function<FSAPIResult(const ItemID&, const std::string&, const std::string&)>;
  using ContentStreamSource = std::function<std::shared_ptr<SyncContentStream>(const ItemID&, std::int64_t)>;

  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID& item_id, std::int64_t seq_no) override {
    return content_stream ? content_stream(item_id, seq_no) : nullptr;
  }

  std::optional<std::string> get_owner_name(const ItemState&) override { return owner_name; }
  FSAPIResult move_item(const MoveItemArguments& arguments) override {
    const std::string old_name = arguments.old_name.value_or("");
    const std::string new_name = arguments.new_name.has_value() ? arguments.new_name.value() : old_name;
    moves.push_back(old_name + " -> " + new_name);
    return move ? move(arguments.item_id, old_name, new_name) : FSAPIResult(true);
  }

  std::optional<std::string> owner_name;
  Move move;
  std::vector<std::string> moves;
  ContentStreamSource content_stream;  // none: no stream
};

// Two sides ("local_2", "quarn_3") with real queues and a real store; local files live in a real
// sync folder. Local folder 0 is the root; the cloud root is "0".
class ResultFixture : public SyncEventQueueFixture {
 protected:
  ResultFixture() {
    close_all_db_families();
    reset_queues();
    std::filesystem::create_directories(root());
    local_fs_ = std::make_shared<LocalOSFS>(root());
    lsis_ = std::make_shared<LastSyncItemStore>(
        PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName}, {kQuarn, QuarnItemState::kClassName}),
        (dir_.path() / "sync.db").string());
    persist_roots(*lsis_, kLocal, kQuarn, native_id_of_path(""));
    local_monitor_->set_item(ItemID(LocalItemID(0)), "", NativeID(native_id_of_path("")));

    // The local side's rename is real: a taken name answers ITEM_NAME_IN_USE.
    local_api_->move = [this](const ItemID& item_id, const std::string& old_name, const std::string& new_name) {
      const std::string path = local_monitor_->get_path_for_item_id(item_id);
      const std::string parent = std::filesystem::path(path).parent_path().string();
      const std::string target = parent.empty() ? new_name : parent + "/" + new_name;
      FSAPIResult renamed = parse_item_access_exceptions("move_item", std::nullopt, [&] {
        local_fs_->extended_api().move(path, target);
        return FSAPIResult(true);
      });
      if (renamed.succeeded()) local_monitor_->set_item(item_id, target, NativeID(native_id_of_path(target)));
      (void)old_name;
      return renamed;
    };
  }

  ~ResultFixture() override {
    lsis_.reset();
    close_all_db_families();
  }

  // Fresh, empty queues for both sides.
  void reset_queues() {
    local_queue_ = make_queue();
    SyncEventQueue::Options options;
    options.item_status_tracker = &*tracker_;
    options.utc_now = [this] { return utc_now(); };
    options.monotonic_now = [this] { return clock_.now(); };
    options.timer_wait = clock_.timer_wait();
    options.start_worker = workers_.starter();
    options.thread_wait_timeout = Seconds(20);
    quarn_queue_ = SyncEventQueue::create(kQuarn, std::move(options));
  }

  std::shared_ptr<SyncEventResultContext> make_context() const {
    auto context = std::make_shared<SyncEventResultContext>(SyncEventResultContext{
        .config = config_,
        .last_sync_item_store = lsis_,
        .fs_adapter_ids = {kLocal, kQuarn},
        .fs_monitors = PairDict<std::string, std::shared_ptr<SyncSideMonitor>>({kLocal, local_monitor_},
                                                                               {kQuarn, quarn_monitor_}),
        .sync_event_queues = PairDict<std::string, std::shared_ptr<SyncEventQueue>>({kLocal, local_queue_},
                                                                                    {kQuarn, quarn_queue_}),
        .fs_sync_apis = PairDict<std::string, std::shared_ptr<SyncSideAPI>>({kLocal, local_api_}, {kQuarn, quarn_api_}),
        .local_os_fs = local_fs_,
        .utc_now = [this] { return utc_now(); },
        .random_source = [] { return 0.5; },  // no jitter
    });
    return context;
  }

  std::shared_ptr<SyncEventQueue>& queue_of(const SyncEvent& event) {
    return event.source_fs_adapter_id() == kLocal ? local_queue_ : quarn_queue_;
  }

  // Queues the event on its side and hands it out, so that it is IN_PROCESS as an executor has it.
  void start(const std::shared_ptr<SyncEvent>& event) {
    auto& queue = queue_of(*event);
    if (event->event_state().is(SyncEventState::NONE)) queue->put_sync_event(event);
    const auto taken = queue->get_executable_sync_events(SyncEventExecutorType::get_executor_type(*event));
    ASSERT_EQ(taken.size(), 1u) << event->to_string_without_edges();
    ASSERT_EQ(taken.front(), event);
  }

  // One execution that ended in `answer`: the result made by the factory, after its action.
  std::unique_ptr<SyncEventResult> execute(const std::shared_ptr<SyncEvent>& event, const FSAPIResult& answer,
                                           SyncEventResultOptions options = {}) {
    start(event);
    auto result = SyncEventResultFactory(make_context()).create(event, answer, options);
    result->post_execution_action();
    return result;
  }

  // ---- The local sync folder.
  std::string root() const { return (dir_.path() / "root").string(); }
  LocalNativeID native_id_of_path(const std::string& path) const {
    return local_fs_ ? local_fs_->extended_api().get_file_info_from_path(path, false).native_id
                     : LocalOSFS(root()).extended_api().get_file_info_from_path(path, false).native_id;
  }
  void write_file(const std::string& path, const std::string& content) const {
    std::ofstream(std::filesystem::path(root()) / path, std::ios::binary) << content;
  }
  std::string read_file(const std::string& path) const {
    std::ifstream in(std::filesystem::path(root()) / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in a local folder, sorted.
  std::vector<std::string> local_names(const std::string& folder = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root()) / folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ConflictRecoveryConfig config_{.name_suffix = "ann"};
  TempDir dir_;
  std::shared_ptr<SyncEventQueue> local_queue_;
  std::shared_ptr<SyncEventQueue> quarn_queue_;
  std::shared_ptr<LocalOSFS> local_fs_;
  std::shared_ptr<LastSyncItemStore> lsis_;
  std::shared_ptr<FakeSideMonitor> local_monitor_ = std::make_shared<FakeSideMonitor>();
  std::shared_ptr<FakeSideMonitor> quarn_monitor_ = std::make_shared<FakeSideMonitor>();
  std::shared_ptr<FakeSideAPI> local_api_ = std::make_shared<FakeSideAPI>();
  std::shared_ptr<FakeSideAPI> quarn_api_ = std::make_shared<FakeSideAPI>();
};

}  // namespace quarn::test_support
