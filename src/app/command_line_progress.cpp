#include "app/command_line_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "app/sync_framework_controller.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/item_state.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_thread.h"
#include "sync/framework/sync_framework.h"
#include "sync/sync_progress/sync_progress_manager.h"
#include "util/item_type.h"
#include "util/lock_rank.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

// What a finished change's line needs, copied from its event on the posting thread.
struct FinishedChange {
  std::string source_fs_adapter_id;
  std::string_view sync_event_type;
  bool folder = false;
  std::optional<ItemID> item_id;
  std::optional<ItemID> parent_item_id;
  std::string name;
  bool succeeded = true;
  std::string_view reason = SyncFailureReason::NONE;
  std::string failure_fs_name;
};

// The chunks of one direction in the last window, and where the current run of chunks began.
class TransferRate {
 public:
  void add(double now, std::int64_t bytes, double window) {
    forget_before(now, window);
    if (samples_.empty()) run_start_ = now;
    samples_.emplace_back(now, bytes);
    total_ += bytes;
  }

  double bytes_per_second(double now, double window) {
    forget_before(now, window);
    if (samples_.empty()) return 0;
    const double span = std::clamp(now - run_start_, 1.0, std::max(window, 1.0));
    return static_cast<double>(total_) / span;
  }

 private:
  void forget_before(double now, double window) {
    while (!samples_.empty() && samples_.front().first <= now - window) {
      total_ -= samples_.front().second;
      samples_.pop_front();
    }
  }

  std::deque<std::pair<double, std::int64_t>> samples_;
  std::int64_t total_ = 0;
  double run_start_ = 0;
};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The length of the well-formed UTF-8 sequence at the start of `text` that is no control
// character (C1 controls are U+0080 to U+009F), or 0.
std::size_t printable_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead >= 0x20 && lead < 0x7f) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) && !(lead == 0xc2 && byte(1) < 0xa0) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xe0 && byte(1) < 0xa0) return 0;  // overlong
    if (lead == 0xed && byte(1) >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xf0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xf4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The text with every control character (C0, DEL and C1) and every byte that is no part of
// well-formed UTF-8 written as \xNN per byte, so that it stays on its line and no terminal takes
// any of it for an escape sequence.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = printable_sequence_length(text);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string_view change_verb(const FinishedChange& change) {
  const std::string_view type = change.sync_event_type;
  if (type == SyncEventType::CREATE) return "created folder";
  if (type == SyncEventType::DELETE) return "deleted";
  if (type == SyncEventType::RENAME) return "renamed";
  if (type == SyncEventType::MOVE) return "moved";
  if (type == SyncEventType::LOCK_CHANGE) return "updated the lock of";
  return "updated";
}

std::string change_line(const FinishedChange& change, bool upload, const std::string& path) {
  if (!change.succeeded) {
    std::string line = "failed " + path;
    if (change.reason != SyncFailureReason::NONE) line += fmt::format(": {}", change.reason);
    if (!change.failure_fs_name.empty()) line += fmt::format(" ({})", printable(change.failure_fs_name));
    return line;
  }
  const bool content = change.sync_event_type == SyncEventType::CREATE || change.sync_event_type == SyncEventType::EDIT;
  if (content && !change.folder) return fmt::format("{} {}", upload ? "uploaded" : "downloaded", path);
  return fmt::format("{} {} {}", change_verb(change), path, upload ? "on Quarn" : "locally");
}

std::string direction_status(std::string_view title, std::size_t files, std::int64_t bytes, double rate) {
  return fmt::format("{}: {} {}, {} left, {}/s", title, files, files == 1 ? "file" : "files",
                     get_human_readable_size(static_cast<double>(bytes)), get_human_readable_size(rate));
}

}  // namespace

std::string printable_for_terminal(std::string_view text) { return printable(text); }

LineSink line_sink(std::FILE* stream) {
  quarn_assert(stream != nullptr, "A line sink needs a stream");
  return [stream](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  };
}

struct CommandLineProgress::State {
  State(LineSink sink_in, CommandLineProgressSource source_in, Options options_in)
      : sink(std::move(sink_in)), source(std::move(source_in)), options(std::move(options_in)) {
    if (!options.clock) options.clock = monotonic_seconds;
  }

  const LineSink sink;
  const CommandLineProgressSource source;
  Options options;

  mutable RankedMutex mutex{LockLevel::leaf};
  std::condition_variable_any wake;
  std::deque<FinishedChange> finished;  // guarded by mutex
  TransferRate upload_rate;             // guarded by mutex
  TransferRate download_rate;           // guarded by mutex
  bool stopping = false;                // guarded by mutex

  std::mutex output_mutex;  // taken only around the sink

  // The thread's own: whether there was work since the last "Up to date".
  bool busy = false;

  bool is_upload(const std::string& fs_adapter_id) const { return fs_adapter_id == source.local_fs_adapter_id; }

  void print(std::string_view line) {
    std::lock_guard guard(output_mutex);
    sink(line);
  }

  // ---- On the posting threads.

  void on_state_changed(const SyncEventStateChangedNotification& notification) {
    const SyncEventState& state = notification.new_event_state();
    const bool succeeded = state.is(SyncEventState::SUCCEEDED);
    if (!succeeded && !state.is(SyncEventState::FAILED)) return;
    const SyncEvent& event = *notification.sync_event();
    FinishedChange change;
    change.source_fs_adapter_id = event.source_fs_adapter_id();
    change.sync_event_type = event.sync_event_type();
    if (const auto& item_state = event.new_source_item_state()) {
      change.folder = item_state->item_type() == ItemType::FOLDER;
    }
    change.item_id = event.source_item_id();
    change.parent_item_id = event.parent_item_id();
    change.name = event.item_base_name();
    change.succeeded = succeeded;
    if (!succeeded) {
      change.reason = state.reason();
      change.failure_fs_name = state.failure_fs_name();
    }
    std::lock_guard guard(mutex);
    finished.push_back(std::move(change));
    wake.notify_all();
  }

  void on_file_transfer(const FileTransferProgressNotification& notification) {
    if (notification.event_type() != FileTransferEventType::CHUNK_COMPLETED) return;
    const double now = options.clock();
    std::lock_guard guard(mutex);
    TransferRate& rate = is_upload(notification.fs_adapter_id()) ? upload_rate : download_rate;
    rate.add(now, notification.size(), options.rate_window);
  }

  // ---- On the printer's thread, no lock held.

  std::optional<std::string> ask_path(const std::string& fs_adapter_id, const ItemID& item_id) const {
    if (!source.item_path) return std::nullopt;
    try {
      return source.item_path(fs_adapter_id, item_id);
    } catch (const std::exception& error) {
      QLOG_DEBUG("No path for item {} of {}: {}", item_id, fs_adapter_id, error.what());
      return std::nullopt;
    }
  }

  std::string path_of(const FinishedChange& change) const {
    if (change.item_id) {
      if (auto path = ask_path(change.source_fs_adapter_id, *change.item_id); path && !path->empty()) return *path;
    }
    if (change.parent_item_id && !change.name.empty()) {
      if (auto parent = ask_path(change.source_fs_adapter_id, *change.parent_item_id)) {
        return parent->empty() ? change.name : *parent + "/" + change.name;
      }
    }
    if (!change.name.empty()) return change.name;
    return change.item_id ? fmt::format("item {}", *change.item_id) : std::string("an unknown item");
  }

  void print_change(const FinishedChange& change) {
    print(change_line(change, is_upload(change.source_fs_adapter_id), printable(path_of(change))));
    busy = true;
  }

  void tick() {
    std::tuple<std::size_t, std::int64_t, std::int64_t> uploads;
    std::tuple<std::size_t, std::int64_t, std::int64_t> downloads;
    std::optional<std::int64_t> items;
    try {
      uploads = source.network_activity(NetworkActivityType::UPLOADS);
      downloads = source.network_activity(NetworkActivityType::DOWNLOADS);
      if (source.items_remaining) items = std::max<std::int64_t>(source.items_remaining(), 0);
    } catch (const std::exception& error) {
      QLOG_WARNING("The sync progress could not be read: {}", error.what());
      return;
    }
    const auto [up_files, up_bytes, up_seconds] = uploads;
    const auto [down_files, down_bytes, down_seconds] = downloads;
    const bool work = up_files > 0 || up_bytes > 0 || down_files > 0 || down_bytes > 0 || items.value_or(0) > 0;
    if (!work) {
      if (busy) print("Up to date");
      busy = false;
      return;
    }
    busy = true;
    const double now = options.clock();
    double up_rate = 0;
    double down_rate = 0;
    {
      std::lock_guard guard(mutex);
      up_rate = upload_rate.bytes_per_second(now, options.rate_window);
      down_rate = download_rate.bytes_per_second(now, options.rate_window);
    }
    std::string line = direction_status("Uploads", up_files, up_bytes, up_rate) + " | " +
                       direction_status("Downloads", down_files, down_bytes, down_rate);
    if (items) line += fmt::format(" | {} {} to sync", *items, *items == 1 ? "item" : "items");
    print(line);
  }
};

CommandLineProgress::CommandLineProgress(LineSink sink, CommandLineProgressSource source, Options options) {
  quarn_assert(static_cast<bool>(sink), "The command-line progress needs a sink");
  quarn_assert(source.network_activity && source.problem_items,
               "The command-line progress needs the network activity and the problem items");
  quarn_assert(options.tick_interval > Seconds(0) && options.rate_window > 0,
               "The command-line progress needs a tick interval and a rate window above zero");
  state_ = std::make_shared<State>(std::move(sink), std::move(source), std::move(options));
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  std::shared_ptr<State> state = state_;
  subscriptions_.push_back(center.subscribe<SyncEventStateChangedNotification>(
      kSubscriberId, [state](const SyncEventStateChangedNotification& n) { state->on_state_changed(n); }));
  subscriptions_.push_back(center.subscribe<FileTransferProgressNotification>(
      kSubscriberId, [state](const FileTransferProgressNotification& n) { state->on_file_transfer(n); }));
  thread_ = std::make_shared<SyncThread>([state] { run(state); }, std::string(kThreadName), /*daemon=*/true);
  try {
    thread_->start();
  } catch (...) {
    for (const Subscription& subscription : subscriptions_) center.unsubscribe(kSubscriberId, subscription);
    throw;
  }
}

CommandLineProgress::~CommandLineProgress() {
  try {
    stop();
  } catch (const std::exception& error) {
    QLOG_ERROR("The command-line progress did not stop cleanly: {}", error.what());
  }
}

void CommandLineProgress::stop() {
  if (stopped_) return;
  stopped_ = true;
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  for (const Subscription& subscription : subscriptions_) center.unsubscribe(kSubscriberId, subscription);
  subscriptions_.clear();
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
  }
  thread_->join(state_->options.join_timeout);
}

void CommandLineProgress::print_problems() {
  const std::vector<std::pair<std::string, std::string>> problems = state_->source.problem_items();
  if (problems.empty()) {
    state_->print("No problems");
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(problems.size() + 1);
  lines.push_back(fmt::format("{} {}:", problems.size(), problems.size() == 1 ? "problem" : "problems"));
  for (const auto& [path, reason] : problems) {
    lines.push_back(fmt::format("  {}: {}", path.empty() ? std::string("(the sync folder)") : printable(path),
                                printable(reason)));
  }
  std::lock_guard guard(state_->output_mutex);
  for (const std::string& line : lines) state_->sink(line);
}

void CommandLineProgress::run(const std::shared_ptr<State>& state) {
  auto next_tick = std::chrono::steady_clock::now() + wait_span(state->options.tick_interval);
  for (;;) {
    std::deque<FinishedChange> changes;
    bool stopping = false;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait_until(lock, next_tick, [&] { return state->stopping || !state->finished.empty(); });
      changes.swap(state->finished);
      stopping = state->stopping;
    }
    for (const FinishedChange& change : changes) state->print_change(change);
    if (stopping) return;
    if (std::chrono::steady_clock::now() >= next_tick) {
      state->tick();
      next_tick = std::chrono::steady_clock::now() + wait_span(state->options.tick_interval);
    }
  }
}

CommandLineProgressSource command_line_progress_source(const SyncFrameworkController& controller) {
  const std::shared_ptr<SyncFramework>& framework = controller.sync_framework();
  quarn_assert(framework != nullptr, "The command-line progress needs a built sync framework");
  std::weak_ptr<SyncFramework> weak = framework;
  auto running = [weak] {
    std::shared_ptr<SyncFramework> strong = weak.lock();
    quarn_assert(strong != nullptr, "The sync framework is gone");
    return strong;
  };
  CommandLineProgressSource source;
  source.local_fs_adapter_id = framework->local_fs_adapter_id();
  source.network_activity = [running](std::string_view activity_type) {
    const auto [items, bytes, seconds] = running()->get_network_activity(activity_type);
    return std::tuple<std::size_t, std::int64_t, std::int64_t>{items, bytes, seconds.value_or(-1)};
  };
  source.problem_items = [running] { return running()->problem_items(); };
  source.item_path = [running](const std::string& fs_adapter_id, const ItemID& item_id) -> std::optional<std::string> {
    return running()->adapter(fs_adapter_id).monitor()->get_path_for_item_id(item_id);
  };
  source.items_remaining = [running] {
    const auto [total, completed] = running()->sync_progress_manager().item_counts();
    return total - completed;
  };
  return source;
}

}  // namespace quarn
