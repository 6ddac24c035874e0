/*
 * Runs the sync engine against two trees held in memory, one acting as the local side and one as
 * the cloud side. A side is both monitor and sync API: an operation first passes through
 * begin_operation, which calls the test's hook, logs the call and hands out a planned failure, and
 * only then changes the tree under the mutex. The harness joins the sides to queues, a last-sync
 * store and a controller. A test changes a tree, queues an event for it, and either executes it on
 * its own thread or starts the controller and waits for the queues to settle.
 */
#include "support/engine_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/item_does_not_exist.h"
#include "support/db_test_support.h"
#include "support/last_sync_store_samples.h"
#include "sync/core/adapter_id.h"
#include "sync/core/sync_control.h"
#include "sync/core/sync_event_executor_type.h"
#include "sync/core/sync_event_state.h"
#include "sync/core/sync_event_updated_fields.h"
#include "sync/core/sync_failure_reason.h"
#include "util/sync_event_type.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn::test_support {

namespace {

using R = SyncFailureReason;

// Local item n gets inode 5000 + n, so the root, item 0, has 5000. The harness persists the local
// root with this same number, and the two must agree.
constexpr std::uint64_t kInodeBase = 5000;

// The bytes of a text, read in chunks.
class TextReader final : public ReadableStream {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  // The end of the text is reported as 0 bytes, not as an empty optional. "abc" read with a 2-byte
  // buffer gives 2, 1, then 0.
  std::optional<std::size_t> read(std::span<char> buffer) override {
    const std::size_t length = std::min(buffer.size(), text_.size() - position_);
    std::memcpy(buffer.data(), text_.data() + position_, length);
    position_ += length;
    return length;
  }
  std::optional<std::uint64_t> tell() override { return position_; }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

// The length is measured when the stream object is made, while the bytes are copied when it is
// opened, so an edit in between can make the two differ.
class MemoryContentStream final : public SyncContentStream {
 public:
  MemoryContentStream(ItemID item_id, Opener opener, std::int64_t seq_no, std::size_t length)
      : SyncContentStream(std::move(item_id), std::move(opener), seq_no), length_(length) {}
  std::optional<std::uint64_t> expected_content_length() override { return length_; }

 private:
  std::size_t length_;
};

// Both sides use this function, so equal text has equal checksums across them. std::hash may give
// other values with another standard library; compare checksums with each other rather than with a
// literal.
std::string checksum_of(const std::string& content) {
  return fmt::format("{:016x}", std::hash<std::string>{}(content));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MemorySide

MemorySide::MemorySide(std::string adapter_id, std::string adapter_name, bool is_cloud)
    : adapter_id_(std::move(adapter_id)), adapter_name_(std::move(adapter_name)), is_cloud_(is_cloud) {
  // The root is the one node made without a parent, and path_locked and tree recognise it by that.
  const ItemID root = root_id();
  nodes_[root] = Node{.id = root, .parent = std::nullopt, .name = "", .type = ItemType::FOLDER};
}

ItemID MemorySide::root_id() const {
  return is_cloud_ ? ItemID(QuarnItemID("0", ItemType::FOLDER)) : ItemID(LocalItemID(0));
}

// The caller holds the mutex. Numbers only go up, so the id of a deleted item is not given out
// again: number 7 becomes "q7" on the cloud side and 7 on the local side.
ItemID MemorySide::next_id(ItemType type) {
  const std::int64_t number = next_number_++;
  return is_cloud_ ? ItemID(QuarnItemID(fmt::format("q{}", number), type)) : ItemID(LocalItemID(number));
}

// Changes the tree as a user would, outside the engine: no hook, no log entry, no planned failure
// and no event. Unlike create_item it does not check the parent or the name, so the caller passes
// an existing folder and an unused name.
ItemID MemorySide::add(const ItemID& parent, const std::string& name, ItemType type, const std::string& content) {
  std::lock_guard lock(mutex_);
  const ItemID id = next_id(type);
  nodes_[id] = Node{.id = id, .parent = parent, .name = name, .type = type, .content = content};
  return id;
}

ItemID MemorySide::add_folder(const ItemID& parent, const std::string& name) {
  return add(parent, name, ItemType::FOLDER, "");
}

ItemID MemorySide::add_file(const ItemID& parent, const std::string& name, const std::string& content) {
  return add(parent, name, ItemType::FILE, content);
}

// Throws std::out_of_range for an unknown item. No event is queued; call user_edit afterwards to
// tell the engine.
void MemorySide::set_content(const ItemID& item_id, const std::string& content) {
  std::lock_guard lock(mutex_);
  nodes_.at(item_id).content = content;
}

// The caller holds the mutex. The state is built afresh from the node on each call, so it is a
// snapshot that later changes to the tree do not reach. A read-only node appears as a lock in the
// cloud state; the local state carries no sign of it.
std::shared_ptr<const ItemState> MemorySide::state_locked(const Node& node) const {
  const bool file = node.type == ItemType::FILE;
  if (is_cloud_) {
    std::optional<QuarnItemID> parent;
    // The ids are variants, and std::get throws if an id from the other side has been mixed in.
    if (node.parent) parent = std::get<QuarnItemID>(*node.parent);
    return QuarnItemState::make({.item_id = std::get<QuarnItemID>(node.id),
                                 .item_type = node.type,
                                 .parent_item_id = parent,
                                 .name = node.name,
                                 .owner_id = "owner",
                                 .checksum = file ? std::optional<std::string>(checksum_of(node.content)) : std::nullopt,
                                 .size = static_cast<std::int64_t>(node.content.size()),
                                 .is_deleted = false,
                                 .lock_state = node.read_only ? std::optional<LockState>(LockState{"lock", "owner"})
                                                              : std::nullopt});
  }
  const auto local_id = std::get<LocalItemID>(node.id);
  std::optional<LocalItemID> parent;
  if (node.parent) parent = std::get<LocalItemID>(*node.parent);
  // Derived from the item's id alone, so the inode survives edits, renames and moves.
  const auto inode = kInodeBase + static_cast<std::uint64_t>(local_id);
  const LocalNativeID native_id = file ? LocalNativeID{inode, NativeItemType::FILE, 1}
                                       : LocalNativeID{inode, NativeItemType::FOLDER, std::nullopt};
  return LocalItemState::make({.item_id = local_id,
                               .item_type = node.type,
                               .parent_item_id = parent,
                               .name = node.name,
                               .content_created_at = 1,
                               .content_updated_at = file ? 2 : 0,
                               .size = static_cast<std::int64_t>(node.content.size()),
                               .is_deleted = false,
                               .native_id = native_id,
                               .checksum = file ? std::optional<std::string>(checksum_of(node.content)) : std::nullopt});
}

std::shared_ptr<const ItemState> MemorySide::state_of(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(item_id);
  return found == nodes_.end() ? nullptr : state_locked(found->second);
}

// Returns a copy, which stays valid after the mutex is released and the node is changed or erased.
std::optional<MemorySide::Node> MemorySide::node(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(item_id);
  return found == nodes_.end() ? std::nullopt : std::optional<Node>(found->second);
}

// The caller holds the mutex. Walks from the item up to the root, putting each name in front: for
// c inside b inside a the path grows "c", "b/c", "a/b/c". The root itself gives an empty path, and
// an unknown item or ancestor throws.
std::string MemorySide::path_locked(const ItemID& item_id) const {
  std::string path;
  std::optional<ItemID> at = item_id;
  // The depth limit ends the walk if parents ever form a loop, which a move of a folder below
  // itself would create.
  for (int depth = 0; at && depth < 1000; ++depth) {
    const auto found = nodes_.find(*at);
    if (found == nodes_.end()) throw ItemDoesNotExist("specified item_id does not exist");
    if (!found->second.parent) break;  // the root
    path = path.empty() ? found->second.name : found->second.name + "/" + path;
    at = found->second.parent;
  }
  return path;
}

// Compares the path of each node in turn, so an empty path finds the root.
std::optional<ItemID> MemorySide::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, node] : nodes_) {
    if (path_locked(id) == path) return id;
  }
  return std::nullopt;
}

// Folders end in "/" and files show their content, as in "a/" and "a/f=text". The root is left
// out. Nodes are stored by id, so the lines are sorted to make the result independent of creation
// order.
std::vector<std::string> MemorySide::tree() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [id, node] : nodes_) {
    if (!node.parent) continue;
    std::string line = path_locked(id);
    line += node.type == ItemType::FILE ? "=" + node.content : "/";
    if (node.read_only) line += " (read-only)";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> MemorySide::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// Failures add up for each pair of operation and name, and are used up in the order given, one per
// call. The operations are "create", "edit", "move", "delete", "lock" and "read". The reason is
// kept as a view, so its text must outlive the plan, as the SyncFailureReason constants do.
void MemorySide::fail_next(std::string_view operation, const std::string& name, std::string_view reason) {
  std::lock_guard lock(mutex_);
  failures_[{std::string(operation), name}].push_back(reason);
}

void MemorySide::set_before_operation(Hook hook) {
  std::lock_guard lock(mutex_);
  before_operation_ = std::move(hook);
}

void MemorySide::set_online(bool online) {
  std::lock_guard lock(mutex_);
  online_ = online;
}

bool MemorySide::is_fs_online() {
  std::lock_guard lock(mutex_);
  return online_;
}

std::string MemorySide::get_path_for_item_id(const ItemID& item_id) const {
  std::lock_guard lock(mutex_);
  return path_locked(item_id);
}

// A cloud item's native id is its own id, while a local item's is the inode-based one from its
// state. Unknown items give no value.
std::optional<NativeID> MemorySide::native_id_for_item_id(const ItemID& item_id) const {
  const auto state = state_of(item_id);
  if (!state) return std::nullopt;
  if (is_cloud_) return NativeID(std::get<QuarnItemID>(item_id));
  const FieldSlot slot = state->get_field(ItemStateField::NATIVE_ID);
  return NativeID(std::get<LocalNativeID>(slot.value()));
}

std::vector<std::pair<std::optional<ItemID>, NativeStatePtr>> MemorySide::get_all_native_states_by_parent_id_and_name(
    const ItemID&, std::string_view) const {
  // The in-memory side keeps no native states: a conflict at a location sees no item there.
  throw logical_item_shadow::ItemNotFoundNoItem("No items at location");
}

// Common start of the operations, called without the mutex held. An empty result means go ahead;
// otherwise the caller returns or throws the failure and leaves the tree alone.
std::optional<FSAPIResult> MemorySide::begin_operation(std::string_view operation, const std::string& name) {
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied out and called with the mutex released, so it may change this side, or
    // block, without holding up other threads.
    hook = before_operation_;
  }
  if (hook) hook(operation, name);
  std::lock_guard lock(mutex_);
  // Logged before the failure is looked up, so failed attempts appear in operations() too. Since
  // the hook has already run, it can still plan a failure for this very call.
  operations_.push_back(fmt::format("{} {}", operation, name));
  const auto found = failures_.find({std::string(operation), name});
  if (found == failures_.end() || found->second.empty()) return std::nullopt;
  // Read before the erase, which removes the element it comes from.
  const std::string_view reason = found->second.front();
  found->second.erase(found->second.begin());
  return failed(reason);
}

FSAPIResult MemorySide::failed(std::string_view reason) const {
  return FSAPIResult(false, reason, nullptr, nullptr, std::nullopt, adapter_name_);
}

// The caller holds the mutex and has already updated the node, because the reported fields are
// taken from its present state.
FSAPIResult MemorySide::success(std::string_view event_type, const Node& node) const {
  return FSAPIResult(true, R::NONE,
                     std::shared_ptr<const SyncEventUpdatedFields>(state_locked(node)->get_sync_event_updated_fields(event_type)));
}

// Starting the stream runs the opener made by the source side, and what that throws passes through
// to the caller. Call this without holding this side's mutex: the opener locks the source side and
// runs its hook, and the two sides' mutexes should not be held together.
std::string MemorySide::read_all(SyncContentStream& stream) {
  stream.start();
  std::string content;
  char buffer[4096];
  while (true) {
    const auto read = stream.read(std::span<char>(buffer, sizeof buffer));
    if (!read || *read == 0) break;
    content.append(buffer, *read);
  }
  return content;
}

FSAPIResult MemorySide::create_item(const CreateItemArguments& arguments) {
  if (auto failure = begin_operation("create", arguments.name)) return *failure;
  std::string content;
  // The content is read before the tree is locked and checked, so a create refused for a missing
  // parent or a used name has still read its source. A folder, or a file without a stream, gets
  // empty content.
  if (arguments.item_type == ItemType::FILE && arguments.content_stream) content = read_all(*arguments.content_stream);
  std::lock_guard lock(mutex_);
  if (!nodes_.contains(arguments.parent_item_id)) return failed(R::PARENT_ITEM_DELETED);
  // Names are compared exactly, so "A" and "a" can stand in the same folder.
  for (const auto& [id, node] : nodes_) {
    if (node.parent == arguments.parent_item_id && node.name == arguments.name) return failed(R::ITEM_NAME_IN_USE);
  }
  const ItemID id = next_id(arguments.item_type);
  Node& created = nodes_[id] = Node{.id = id,
                                   .parent = arguments.parent_item_id,
                                   .name = arguments.name,
                                   .type = arguments.item_type,
                                   .content = content,
                                   .read_only = arguments.is_locked};
  return success(SyncEventType::CREATE, created);
}

// An edit without a stream empties the file. The name in the arguments serves only the log, the
// hook and the planned failures; the item is found by its id.
FSAPIResult MemorySide::edit_item(const EditItemArguments& arguments) {
  if (auto failure = begin_operation("edit", arguments.name)) return *failure;
  const std::string content = arguments.content_stream ? read_all(*arguments.content_stream) : std::string();
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(arguments.item_id);
  if (found == nodes_.end()) return failed(R::ITEM_DELETED);
  found->second.content = content;
  return success(SyncEventType::EDIT, found->second);
}

FSAPIResult MemorySide::move_item(const MoveItemArguments& arguments) {
  // The operation goes by the old name where one is given, so a failure planned for a rename from
  // "a" to "b" is registered under "a".
  const std::string name = arguments.old_name.value_or(arguments.new_name.has_value() ? arguments.new_name.value() : "");
  if (auto failure = begin_operation("move", name)) return *failure;
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(arguments.item_id);
  if (found == nodes_.end()) return failed(R::ITEM_DELETED);
  // Fields left out keep their present value, so a plain rename stays in its folder. The root has
  // no parent to fall back on and must not be moved this way.
  const ItemID parent = arguments.new_parent_id.has_value() ? arguments.new_parent_id.value() : *found->second.parent;
  const std::string new_name = arguments.new_name.has_value() ? arguments.new_name.value() : found->second.name;
  if (!nodes_.contains(parent)) return failed(R::PARENT_ITEM_DELETED);
  for (const auto& [id, node] : nodes_) {
    // The item itself is skipped, so a move to the place and name it already has succeeds.
    if (id != arguments.item_id && node.parent == parent && node.name == new_name) return failed(R::ITEM_NAME_IN_USE);
  }
  found->second.parent = parent;
  found->second.name = new_name;
  return success(SyncEventType::MOVE, found->second);
}

FSAPIResult MemorySide::delete_item(const DeleteItemArguments& arguments) {
  const std::string name =
      arguments.old_item_state && arguments.old_item_state->name().has_value() ? arguments.old_item_state->name().value() : "";
  if (auto failure = begin_operation("delete", name)) return *failure;
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(arguments.item_id);
  if (found == nodes_.end()) return failed(R::ITEM_DELETED);
  // Built while the node still exists, since the result must describe the item after it has been
  // erased.
  const auto deleted = state_locked(found->second)->copy_with_field_changes({{ItemStateField::IS_DELETED, FieldValue(true)}});
  // The item and everything below it.
  std::vector<ItemID> doomed{arguments.item_id};
  // The list grows while it is walked, which is why it is indexed: push_back may move the elements
  // and would invalidate iterators. With a/b/c and a deleted, it goes from {a} to {a, b} to {a, b,
  // c}.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    for (const auto& [id, node] : nodes_)
      if (node.parent == doomed[i]) doomed.push_back(id);
  }
  for (const auto& id : doomed) nodes_.erase(id);
  return FSAPIResult(true, R::NONE,
                     std::shared_ptr<const SyncEventUpdatedFields>(deleted->get_sync_event_updated_fields(SyncEventType::DELETE)));
}

// The name is looked up first because begin_operation needs it and must run without the mutex. The
// hook may remove the item meanwhile, so it is looked up again before the change. An unknown item
// is logged with an empty name.
FSAPIResult MemorySide::set_item_mutability(const ItemID& item_id, bool is_mutable) {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(item_id);
    if (found != nodes_.end()) name = found->second.name;
  }
  if (auto failure = begin_operation("lock", name)) return *failure;
  std::lock_guard lock(mutex_);
  const auto found = nodes_.find(item_id);
  if (found == nodes_.end()) return failed(R::ITEM_DELETED);
  found->second.read_only = !is_mutable;
  return success(SyncEventType::LOCK_CHANGE, found->second);
}

// Skips begin_operation, so it is not logged, runs no hook and cannot be made to fail.
FSAPIResult MemorySide::no_op(const std::optional<ItemID>& item_id) {
  return FSAPIResult(true, R::NONE, std::make_shared<NoOpSyncEventUpdatedFields>(to_field_slot(item_id)));
}

std::shared_ptr<SyncContentStream> MemorySide::get_content_stream(const ItemID& item_id, std::int64_t sync_event_seq_no) {
  std::size_t length = 0;
  // An unknown item gives length 0 here; the failure appears only when the stream is opened.
  if (const auto found = node(item_id)) length = found->content.size();
  // Nothing is read until the target side starts the stream. The stream lives only during the
  // target's operation, while the executors' context keeps this side alive.
  auto opener = [this, sync_event_seq_no](const ItemID& id) -> StreamableObjectResult {
    std::string name;
    {
      // The same two steps as in set_item_mutability: fetch the name, release the mutex for
      // begin_operation, then look the item up again. The opener returns a stream result, so
      // failures travel as exceptions.
      std::lock_guard lock(mutex_);
      const auto found = nodes_.find(id);
      if (found == nodes_.end()) throw SyncContentStreamException(failed(R::ITEM_DELETED));
      name = found->second.name;
    }
    if (auto failure = begin_operation("read", name)) throw SyncContentStreamException(*failure);
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) throw SyncContentStreamException(failed(R::ITEM_DELETED));
    // The reader gets its own copy of the text, so edits made after opening do not affect a
    // transfer under way.
    return StreamableObjectResult{.stream = std::make_shared<TextReader>(found->second.content),
                                  .seq_no = sync_event_seq_no,
                                  .adapter_id = adapter_id_,
                                  .content_created_at = 1,
                                  .content_updated_at = 2,
                                  .sha1 = checksum_of(found->second.content)};
  };
  return std::make_shared<MemoryContentStream>(item_id, std::move(opener), sync_event_seq_no, length);
}

// ---------------------------------------------------------------------------------------------
// EngineHarness

EngineHarness::EngineHarness(Options options) {
  // Closes databases an earlier test may have left open, before anything here opens its own.
  close_all_db_families();
  tracking_number::configure(8);
  set_adapter_names({{kLocal, "Local"}, {kQuarn, "Quarn"}});
  tracker_.emplace(sides_.arguments(refresher_));
  local_ = std::make_shared<MemorySide>(kLocal, "Local", false);
  quarn_ = std::make_shared<MemorySide>(kQuarn, "Quarn", true);

  store_ = std::make_shared<LastSyncItemStore>(
      PairDict<std::string, std::string_view>({kLocal, LocalItemState::kClassName}, {kQuarn, QuarnItemState::kClassName}),
      (dir_.path() / "sync.db").string());
  // The inode equals the one state_locked derives for local item 0, so the stored root matches the
  // root in the tree.
  persist_roots(*store_, kLocal, kQuarn, LocalNativeID{kInodeBase, NativeItemType::FOLDER, std::nullopt});

  for (const std::string& adapter_id : {std::string(kLocal), std::string(kQuarn)}) {
    SyncEventQueue::Options queue_options;
    // The queue gets a plain pointer into tracker_, so the tracker has to outlive the queues;
    // drop_engine releases them first.
    queue_options.item_status_tracker = &*tracker_;
    queue_options.thread_wait_timeout = Seconds(20);
    queues_[adapter_id] = SyncEventQueue::create(adapter_id, std::move(queue_options));
  }
  const PairDict<std::string, std::shared_ptr<SyncEventQueue>> queues({kLocal, queues_[kLocal]}, {kQuarn, queues_[kQuarn]});
  const PairDict<std::string, std::shared_ptr<SyncSideMonitor>> monitors({kLocal, local_}, {kQuarn, quarn_});
  // A test may put its own API in place of the cloud side's. Only the calls are redirected: the
  // cloud monitor is still quarn_, so such an API usually has to forward to it for the tree to
  // change.
  const PairDict<std::string, std::shared_ptr<SyncSideAPI>> apis(
      {kLocal, local_}, {kQuarn, options.quarn_sync_api ? options.quarn_sync_api : std::shared_ptr<SyncSideAPI>(quarn_)});

  // The random source is fixed at 0.5, so whatever is drawn from it is the same on each run.
  auto result_context = std::make_shared<SyncEventResultContext>(SyncEventResultContext{
      .config = ConflictRecoveryConfig{.name_suffix = "ann"},
      .last_sync_item_store = store_,
      .fs_adapter_ids = {kLocal, kQuarn},
      .fs_monitors = monitors,
      .sync_event_queues = queues,
      .fs_sync_apis = apis,
      .local_os_fs = nullptr,
      .random_source = [] { return 0.5; },
  });
  // Shares the store and the API pair with the result context above, so executing an event and
  // handling its result work on the same data.
  executor_context_ = std::make_shared<const SyncEventExecutorContext>(SyncEventExecutorContext{
      .fs_sync_apis = apis,
      .last_sync_item_store = store_,
      .sync_event_result_factory = std::make_shared<const SyncEventResultFactory>(std::move(result_context)),
      .logical_item_shadows = monitors,
  });
  controller_ = std::make_unique<SyncExecutionController>(
      FSExecutionConfig{{kLocal, {1, options.local_content_executors}}, {kQuarn, {1, options.quarn_content_executors}}},
      queues, executor_context_, kQuarn,
      SyncExecutionController::Options{.thread_wait_timeout = options.thread_wait_timeout});
}

// A started engine that the test has not stopped is stopped here, waiting for its threads, because
// they use the queues and the store that are dropped next. The table families are closed last.
EngineHarness::~EngineHarness() {
  if (controller_ && controller_->has_started() && !stopped_) stop(true);
  drop_engine();
  close_all_db_families();
}

// Users go before what they use: first the controller, then the context, then the queues and the
// store. Afterwards execute_now, queue_event and describe can no longer be called.
void EngineHarness::drop_engine() {
  controller_.reset();
  executor_context_.reset();
  queues_.clear();
  store_.reset();
}

// Executes one event on the calling thread, without the controller. Do not combine it with
// start(), whose threads could take the event first. An event still in state NONE is put in its
// queue; one from queue_event is already there.
std::unique_ptr<SyncEventResult> EngineHarness::execute_now(const std::shared_ptr<SyncEvent>& sync_event) {
  SyncEventQueue& queue = *queues_.at(sync_event->source_fs_adapter_id());
  if (sync_event->event_state().is(SyncEventState::NONE)) queue.put_sync_event(sync_event);
  const auto taken = queue.get_executable_sync_events(SyncEventExecutorType::get_executor_type(*sync_event));
  // Exactly this event must come out. A blocked event gives an empty list, and a second ready
  // event of the same executor type also ends in the throw.
  if (taken.size() != 1 || taken.front() != sync_event)
    throw std::logic_error("the event is not ready: " + sync_event->to_string_without_edges());
  return execute_sync_event(*executor_context_, sync_event);
}

void EngineHarness::start() { controller_->control(SyncControl::START); }

void EngineHarness::stop(bool wait_for_threads) {
  // Tells the destructor not to stop the engine a second time.
  stopped_ = true;
  SyncControlFlags flags;
  if (wait_for_threads) flags.push_back(SyncControlFlag::WAIT_FOR_THREAD_STOP);
  controller_->control(SyncControl::STOP, flags);
}

// The event carries the item's state as of this call, so change the tree first and queue
// afterwards. An item the side does not know throws.
std::shared_ptr<SyncEvent> EngineHarness::queue_event(MemorySide& side, std::string_view type, const ItemID& item_id,
                                                      SyncEvent::Options options) {
  auto state = side.state_of(item_id);
  if (!state) throw std::invalid_argument("no such item on " + side.adapter_name());
  auto event = SyncEvent::create(side.adapter_id(), type, std::move(state), std::move(options));
  queues_.at(side.adapter_id())->add_sync_event(event);
  return event;
}

std::shared_ptr<SyncEvent> EngineHarness::user_create(MemorySide& side, const ItemID& item_id) {
  return queue_event(side, SyncEventType::CREATE, item_id, {});
}

std::shared_ptr<SyncEvent> EngineHarness::user_edit(MemorySide& side, const ItemID& item_id) {
  SyncEvent::Options options;
  // The present native id also serves as the old one, because an edit in memory leaves the inode
  // as it was.
  options.old_native_id = side.native_id_for_item_id(item_id);
  return queue_event(side, SyncEventType::EDIT, item_id, std::move(options));
}

bool EngineHarness::wait_until_settled(Seconds timeout) {
  bool settled = true;
  // The wait stands on the left of &&, so the second queue is waited for even if the first timed
  // out. The timeout applies to each queue: with 5 seconds and two queues this may take about 10.
  for (const auto& [adapter_id, queue] : queues_) settled = queue->wait_on_no_remaining_work(timeout) && settled;
  return settled;
}

// Each part is read separately, so with the engine running the text may mix different moments. The
// store is read as well, so call it before the engine is dropped.
std::string EngineHarness::describe() {
  std::string text;
  for (MemorySide* side : {local_.get(), quarn_.get()}) {
    text += side->adapter_name() + " tree:\n";
    for (const auto& line : side->tree()) text += "  " + line + "\n";
    text += side->adapter_name() + " operations:";
    for (const auto& line : side->operations()) text += " [" + line + "]";
    text += "\n";
    text += side->adapter_name() + " queue:\n";
    for (const auto& event : queues_.at(side->adapter_id())->queued_events())
      text += "  " + event->to_string_without_edges() + "\n";
  }
  text += fmt::format("Last-sync pairs: {}\n", store_->get_synced_item_count());
  return text;
}

}  // namespace quarn::test_support
