// The engine-core harness: two in-memory sides with the real sync event queues, the real execution
// controller and executors, the real results and a real last-sync item store in a temporary
// "sync.db". Engine tests build on it:
//
//   EngineHarness engine;                         // inside a test of a ConfigurationTest fixture
//   engine.start();
//   auto folder = engine.local().add_folder(engine.local().root_id(), "docs");
//   engine.user_create(engine.local(), folder);   // queues the local CREATE
//   auto file = engine.local().add_file(folder, "a.txt", "hello");
//   engine.user_create(engine.local(), file);
//   ASSERT_TRUE(engine.wait_until_settled()) << engine.describe();
//   EXPECT_EQ(engine.local().tree(), engine.quarn().tree());
//
// A side (`MemorySide`) is an in-memory tree that answers both what the engine core asks of a
// side's monitor (paths, native ids, the items at a location) and the whole sync API contract
// (create, edit, move, delete, lock change, no-op, content streams, owner names). Failures are
// scripted per operation and item name (`fail_next`); `set_before_operation` runs a hook at the
// start of every side operation on the executor's thread (to count operations in flight or to
// hold one until the test lets it go). The local side is "local_2" ("Local"), the cloud side
// "quarn_3" ("Quarn").
//
// Ownership: the harness owns everything; executors share the sides, the store and the results'
// context, so a stop that gives up on a stuck executor never leaves it on freed objects. Threads:
// a side guards its tree with its own mutex, held only while the tree is read or changed (never
// while a hook or a stream runs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/pair_dict.h"
#include "support/item_status_sides.h"
#include "support/temp_dir.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_event_queue.h"
#include "sync/core/sync_event_result.h"
#include "sync/core/sync_execution_controller.h"
#include "sync/core/sync_side_api.h"
#include "sync/core/sync_side_monitor.h"

namespace quarn::test_support {

class MemorySide final : public SyncSideMonitor, public SyncSideAPI {
 public:
  struct Node {
    ItemID id;
    std::optional<ItemID> parent;
    std::string name;
    ItemType type = ItemType::FILE;
    std::string content;
    bool read_only = false;
  };
  using Hook = std::function<void(std::string_view operation, const std::string& name)>;

  // A cloud side names its items ("q1", kind); a local side numbers them (0 is the root).
  MemorySide(std::string adapter_id, std::string adapter_name, bool is_cloud);

  ItemID root_id() const;
  // Changes made by the user on this side (no event is queued): the new item's id.
  ItemID add_folder(const ItemID& parent, const std::string& name);
  ItemID add_file(const ItemID& parent, const std::string& name, const std::string& content);
  void set_content(const ItemID& item_id, const std::string& content);

  // The item's state as the side's monitor would report it; none for an unknown item.
  std::shared_ptr<const ItemState> state_of(const ItemID& item_id) const;
  std::optional<Node> node(const ItemID& item_id) const;
  // The item at a "/"-joined path below the root.
  std::optional<ItemID> find(const std::string& path) const;
  // What a user sees: one line per item, sorted by path: "docs/" for a folder, "docs/a.txt=hello"
  // for a file (with " (read-only)" for a locked item).
  std::vector<std::string> tree() const;
  // The side operations run so far, in order: "create docs", "edit a.txt", ...
  std::vector<std::string> operations() const;

  // The next `operation` ("create", "edit", "move", "delete", "lock", "read") on an item of that
  // name fails with the reason, a `SyncFailureReason` member (the failing side is this side).
  void fail_next(std::string_view operation, const std::string& name, std::string_view reason);
  void set_before_operation(Hook hook);
  void set_online(bool online);

  // ---- SyncSideMonitor.
  bool has_work() const override { return false; }
  std::string get_path_for_item_id(const ItemID& item_id) const override;
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const override;
  std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> get_all_native_states_by_parent_id_and_name(
      const ItemID& parent_item_id, std::string_view name) const override;

  // ---- SyncSideAPI.
  const std::string& adapter_id() const override { return adapter_id_; }
  const std::string& adapter_name() const override { return adapter_name_; }
  bool is_fs_online() override;
  FSAPIResult create_item(const CreateItemArguments& arguments) override;
  FSAPIResult edit_item(const EditItemArguments& arguments) override;
  FSAPIResult sync_item_contents(const EditItemArguments& arguments) override { return edit_item(arguments); }
  FSAPIResult move_item(const MoveItemArguments& arguments) override;
  FSAPIResult delete_item(const DeleteItemArguments& arguments) override;
  FSAPIResult set_item_mutability(const ItemID& item_id, bool is_mutable) override;
  FSAPIResult no_op(const std::optional<ItemID>& item_id) override;
  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID& item_id, std::int64_t sync_event_seq_no) override;
  std::optional<std::string> get_owner_name(const ItemState&) override { return "owner"; }

 private:
  ItemID add(const ItemID& parent, const std::string& name, ItemType type, const std::string& content);
  ItemID next_id(ItemType type);
  std::shared_ptr<const ItemState> state_locked(const Node& node) const;
  std::string path_locked(const ItemID& item_id) const;
  // Runs the hook, then answers a scripted failure, if any.
  std::optional<FSAPIResult> begin_operation(std::string_view operation, const std::string& name);
  FSAPIResult failed(std::string_view reason) const;
  FSAPIResult success(std::string_view event_type, const Node& node) const;
  // Reads a started stream to its end.
  static std::string read_all(SyncContentStream& stream);

  const std::string adapter_id_;
  const std::string adapter_name_;
  const bool is_cloud_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<ItemID, Node> nodes_;
  std::int64_t next_number_ = 1;
  std::vector<std::string> operations_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string_view>> failures_;
  Hook before_operation_;
  bool online_ = true;
};

class EngineHarness {
 public:
  struct Options {
    int local_content_executors = 2;
    int quarn_content_executors = 2;
    Seconds thread_wait_timeout{5};
    // The operations the engine calls on the cloud side in place of the in-memory side's (which
    // stays the cloud side's monitor); none: the in-memory side's.
    std::shared_ptr<SyncSideAPI> quarn_sync_api = nullptr;
  };

  EngineHarness() : EngineHarness(Options{}) {}
  explicit EngineHarness(Options options);
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  MemorySide& local() { return *local_; }
  MemorySide& quarn() { return *quarn_; }
  MemorySide& opposite(const MemorySide& side) { return &side == local_.get() ? *quarn_ : *local_; }
  SyncExecutionController& controller() { return *controller_; }
  SyncEventQueue& queue_of(const MemorySide& side) { return *queues_[side.adapter_id()]; }
  LastSyncItemStore& last_sync_item_store() { return *store_; }

  void start();
  void stop(bool wait_for_threads = true);

  // Queues the event of a change the user made on `side` (through the pipeline's entry, so the
  // controller routes it). A MOVE or RENAME needs the item's location before the change.
  std::shared_ptr<SyncEvent> user_create(MemorySide& side, const ItemID& item_id);
  std::shared_ptr<SyncEvent> user_edit(MemorySide& side, const ItemID& item_id);

  // Runs the event at once on the calling thread as an executor would (the controller need not
  // run): queued, handed out IN_PROCESS, executed, its result applied. Returns the result.
  std::unique_ptr<SyncEventResult> execute_now(const std::shared_ptr<SyncEvent>& sync_event);

  // Drops the harness's own references to the controller, the queues and the store (the sides and
  // the item status tracker stay), so that only executor threads still running keep them alive.
  void drop_engine();
  std::weak_ptr<SyncEventQueue> weak_queue(const MemorySide& side) { return queues_.at(side.adapter_id()); }
  std::weak_ptr<LastSyncItemStore> weak_store() { return store_; }

  // Waits (bounded) until neither queue has work; whether they settled.
  bool wait_until_settled(Seconds timeout = Seconds(20));
  // Both trees, the last-sync pair count and each queue's events, for failure messages.
  std::string describe();

 private:
  std::shared_ptr<SyncEvent> queue_event(MemorySide& side, std::string_view type, const ItemID& item_id,
                                         SyncEvent::Options options);

  TempDir dir_;
  Sides sides_;
  std::shared_ptr<RecordingRefresher> refresher_ = std::make_shared<RecordingRefresher>();
  std::optional<ItemStatusTracker> tracker_;
  std::shared_ptr<MemorySide> local_;
  std::shared_ptr<MemorySide> quarn_;
  std::shared_ptr<LastSyncItemStore> store_;
  std::map<std::string, std::shared_ptr<SyncEventQueue>> queues_;
  std::shared_ptr<const SyncEventExecutorContext> executor_context_;
  std::unique_ptr<SyncExecutionController> controller_;
  bool stopped_ = false;
};

}  // namespace quarn::test_support
