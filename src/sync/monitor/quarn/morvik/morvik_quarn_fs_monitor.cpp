/*
 * Keeps the set of followed folders in step with what the drive requests and what the monitor sees
 * created or deleted, and passes the drive's requests on to the scanner. Requests travel from the
 * channel's queue through the listener thread to the scanner, while the overrides below add or
 * remove folders after the base has updated the shadow. The scanner and the event filter share the
 * same folder collection, so a change made here reaches both. The listener has to be stopped
 * before the scanner is taken down.
 */
#include "sync/monitor/quarn/morvik/morvik_quarn_fs_monitor.h"

#include <atomic>
#include <mutex>

#include "log/log.h"
#include "sync/core/sync_thread.h"

namespace quarn {

namespace {

// Tests the variant's kind as well as the item type, so callers may use `std::get<QuarnNativeID>`
// once this returned true.
bool is_folder_id(const NativeID& native_id) {
  const auto* quarn_id = std::get_if<QuarnNativeID>(&native_id);
  return quarn_id != nullptr && quarn_id->native_item_type == int{QuarnNativeItemType::FOLDER};
}

}  // namespace

// What the listener thread shares with the monitor; the thread owns it.
struct MorvikQuarnFSMonitor::Listener {
  std::shared_ptr<MsyncRequestBlockingQueue> queue;
  std::mutex link_mutex;
  MorvikQuarnFSScanner* scanner = nullptr;  // guarded by link_mutex; cleared when the monitor goes
  std::atomic<bool> should_end{false};

  void run();
};

// Blocks on the queue and hands over one request at a time. It ends when the queue is shut down,
// when an empty request arrives after `should_end` was set, or when a request arrives after the
// link to the scanner was cut.
void MorvikQuarnFSMonitor::Listener::run() {
  QLOG_INFO("msync background thread is starting");
  for (;;) {
    // A placeholder, since the request type has no default constructor; `get` replaces it or
    // throws.
    MsyncRequest request("", 0);
    try {
      request = queue->get();
    } catch (const QueueShutDown&) {
      QLOG_INFO("The msync request queue was shut down; the listener ends");
      return;
    }
    if (request.quarn_id().empty()) {
      if (should_end.load()) return;
      QLOG_WARNING("An msync request without a folder is skipped");
      continue;
    }
    // Held through the hand-over, so `stop_listener` cannot clear the pointer, and the destructor
    // cannot go on, while the scanner is in use here.
    std::lock_guard guard(link_mutex);
    if (scanner == nullptr) return;
    scanner->queue_msync_request(request);
  }
}

// The base constructor has already created the store when this body runs, so the cache can be
// built on the store's codec.
MorvikQuarnFSMonitor::MorvikQuarnFSMonitor(MorvikQuarnFSMonitorArguments arguments)
    : QuarnFSMonitor(std::move(arguments.quarn)), arguments_(std::move(arguments)) {
  // Loaded once the store has opened its tables; written in the store's persisting transaction.
  with_state_store([&](QuarnMonitorStateStore& store) {
    recent_cache_ = std::make_shared<RecentOlvecEventCache>(store.codec(), arguments_.recent_cache_time_bound,
                                                            arguments_.recent_cache_clock);
    // The writer holds the cache weakly, so the store does not keep it alive; once the cache is
    // gone it reports not dirty and writes nothing.
    std::weak_ptr<RecentOlvecEventCache> cache = recent_cache_;
    store.set_recent_event_cache_writer(QuarnMonitorStateStore::RecentEventCacheWriter{
        .is_dirty =
            [cache] {
              const auto held = cache.lock();
              return held && held->is_dirty();
            },
        .persist_to_db =
            [cache] {
              if (const auto held = cache.lock()) held->persist_to_db();
            },
    });
  });
}

MorvikQuarnFSMonitor::~MorvikQuarnFSMonitor() {
  // Comes first because the listener holds a plain pointer to the scanner that is ended below.
  stop_listener();
  // The scanner's threads call back into this object: end them while it is whole.
  if (has_scanner()) {
    morvik_scanner().end_olvec_thread();
    scanner().disconnect();
  }
}

std::unique_ptr<FSScanner> MorvikQuarnFSMonitor::create_scanner() {
  QuarnFSScannerArguments scanner =
      scanner_arguments("MorvikQuarnFSScanner", arguments_.olvec_native_states, arguments_.stream_options,
                        arguments_.max_olvec_timeout_while_awaiting_pending_changes);
  // The look-up asks the shadow anew for each event, so items learned after the scanner was made
  // count as known.
  auto filter = std::make_shared<const MorvikOlvecEventFilter>(
      msync_folders_, [this](const NativeID& native_id) { return get_native_state(native_id); });
  return std::make_unique<MorvikQuarnFSScanner>(MorvikQuarnFSScannerArguments{
      .scanner = std::move(scanner),
      .recent_cache = recent_cache_,
      .event_filter = std::move(filter),
      .msync_folders = msync_folders_,
      .api = api(),
      .listing_native_states = arguments_.listing_native_states,
      .shadow_child_native_ids = [this](const NativeID& folder) { return child_native_ids(folder); },
      .user_id = arguments_.user_id,
      .stream_reset_retry = arguments_.stream_reset_retry,
      .control_event_options = arguments_.control_event_options,
  });
}

void MorvikQuarnFSMonitor::start_scanner() {
  // The base goes first: the listener takes the scanner's address as it starts.
  QuarnFSMonitor::start_scanner();
  start_listener();
}

// Without a request queue there is no listener, and a repeated start keeps the existing one.
void MorvikQuarnFSMonitor::start_listener() {
  if (!arguments_.msync_request_queue) return;
  std::lock_guard guard(listener_mutex_);
  if (listener_) return;
  auto listener = std::make_shared<Listener>();
  listener->queue = arguments_.msync_request_queue;
  listener->scanner = &morvik_scanner();
  listener_ = listener;
  // The thread's function shares ownership of the listener record, so the record stays valid even
  // if the monitor stops waiting and goes away first.
  listener_thread_ =
      SyncThread::invoke_function_on_worker_thread([listener] { listener->run(); }, std::string(kListenerThreadName), true);
}

void MorvikQuarnFSMonitor::stop_listener() {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<SyncThread> thread;
  {
    // Copies both pointers and releases the mutex, so `has_running_listener` is not blocked during
    // the wait below.
    std::lock_guard guard(listener_mutex_);
    listener = listener_;
    thread = listener_thread_;
  }
  if (!listener) return;
  {
    // Taking the link mutex waits for a hand-over in progress; afterwards the thread cannot reach
    // the scanner, even if it fails to end in time.
    std::lock_guard guard(listener->link_mutex);
    listener->scanner = nullptr;
  }
  // Set before the empty request is queued: a listener that read the request first would skip it
  // as a stray one and block again.
  listener->should_end.store(true);
  try {
    listener->queue->put(MsyncRequest("", 0));
  } catch (const QueueShutDown&) {
    // The listener has ended, or will at its next read.
  }
  if (thread && !thread->wait_for_end(Seconds(5))) {
    QLOG_WARNING("The msync listener did not end in time; it no longer reaches the monitor");
  }
}

bool MorvikQuarnFSMonitor::has_running_listener() const {
  std::lock_guard guard(listener_mutex_);
  return listener_thread_ && listener_thread_->is_alive();
}

// Only adds folders and never removes one. Empty ids are dropped: a reply of "a", "", "b" yields
// two ids, and if "a" was followed already the log says 2 folders, 1 new.
void MorvikQuarnFSMonitor::set_file_system_state() {
  if (!arguments_.msynced_folders) return;
  std::vector<std::string> folders;
  try {
    folders = arguments_.msynced_folders();
  } catch (const std::exception& error) {
    QLOG_WARNING("The drive's fetched folders could not be read: {}", error.what());
    return;
  }
  std::vector<QuarnNativeID> ids;
  for (const std::string& folder : folders) {
    if (!folder.empty()) ids.emplace_back(folder, int{QuarnNativeItemType::FOLDER});
  }
  const auto added = msync_folders_->add_items(ids);
  QLOG_INFO("The drive has fetched {} folders ({} new to the monitor)", ids.size(), added.size());
}

void MorvikQuarnFSMonitor::forget_folder(const NativeID& native_id) {
  if (!is_folder_id(native_id)) return;
  msync_folders_->remove_items(std::vector<QuarnNativeID>{std::get<QuarnNativeID>(native_id)});
}

// Follows a folder the engine has just created on the service, so that feed events for its
// children count as relevant.
std::shared_ptr<const ItemState> MorvikQuarnFSMonitor::create_native_state_from_opposite_locked(
    NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) {
  // The id and the folder test are taken now because the state is moved into the base call.
  const NativeID native_id = native_state->native_id();
  const bool live_folder = native_state->is_folder() && !native_state->deleted();
  std::shared_ptr<const ItemState> item_state =
      QuarnFSMonitor::create_native_state_from_opposite_locked(std::move(native_state), sequence_id);
  if (live_folder && is_folder_id(native_id)) {
    msync_folders_->add_items(std::vector<QuarnNativeID>{std::get<QuarnNativeID>(native_id)});
  }
  return item_state;
}

// A modification that leaves `is_deleted` unset or false keeps the folder followed as long as the
// base holds the item; a delete, or an item the base does not hold, drops it.
bool MorvikQuarnFSMonitor::modify_native_state_from_opposite_locked(const NativeID& native_id,
                                                                    const NativeStateChanges& updated_fields,
                                                                    std::optional<std::int64_t> sequence_id) {
  const bool held = QuarnFSMonitor::modify_native_state_from_opposite_locked(native_id, updated_fields, sequence_id);
  const bool deleted = updated_fields.is_deleted.has_value() && updated_fields.is_deleted.value();
  if (deleted || !held) forget_folder(native_id);
  return held;
}

// Only deletes matter here: a live folder reported by the feed is not added, since being seen does
// not mean the drive has opened it.
void MorvikQuarnFSMonitor::update_shadow_with_change_from_source(const NativeItemChange& item_change) {
  QuarnFSMonitor::update_shadow_with_change_from_source(item_change);
  const NativeStatePtr& state = item_change.new_native_state();
  if (state && state->deleted() && state->has_native_id()) forget_folder(state->native_id());
}

}  // namespace quarn
