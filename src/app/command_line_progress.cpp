/*
 * Turns the sync engine's notifications into lines for a sink. Posting threads copy finished
 * events into a queue and add chunk sizes to two rate windows; one printer thread drains the
 * queue, looks up paths and, at a tick, asks the source for problems and remaining work. Callbacks
 * and thread share one State by shared pointer, whose mutex guards the queue, the rates and the
 * stop flag, while a second mutex guards the sink. Stopping must unsubscribe first and raise the
 * flag second, so that the thread's last drain finds the changes already reported. The source
 * built at the end reaches the framework through a weak pointer.
 */
#include "app/command_line_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>

#include "app/sync_framework_controller.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/item_state.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/problem_statuses.h"
#include "sync/core/sync_event.h"
#include "sync/core/sync_thread.h"
#include "sync/framework/sync_framework.h"
#include "sync/monitor/fs_monitor.h"
#include "sync/monitor/monitor_status.h"
#include "sync/sync_progress/sync_progress_manager.h"
#include "util/item_type.h"
#include "util/lock_rank.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

// What a finished change's line needs, copied from its event on the posting thread.
struct FinishedChange {
  std::string source_fs_adapter_id;
  // A view that owns no text: what it points at must outlive the entry's time in the queue.
  std::string_view sync_event_type;
  bool folder = false;
  std::optional<ItemID> item_id;
  std::optional<ItemID> parent_item_id;
  std::string name;
  // Where a rename or a move took it from: the old parent and the old name, when the event says.
  std::optional<ItemID> old_parent_item_id;
  std::optional<std::string> old_name;
  // False for an event that reached FAILED: it prints no line but still marks the printer busy.
  bool succeeded = true;
};

// The chunks of one direction in the last window, and where the current run of chunks began.
class TransferRate {
 public:
  // Expired samples go first, so an empty queue means a whole window without a chunk, and this
  // chunk then starts a new run. With a window of 5, a chunk at 10 and the next at 16: 10 is not
  // above 16 - 5 = 11, so it is dropped and the run starts at 16.
  void add(double now, std::int64_t bytes, double window) {
    forget_before(now, window);
    if (samples_.empty()) run_start_ = now;
    samples_.emplace_back(now, bytes);
    total_ += bytes;
  }

  double bytes_per_second(double now, double window) {
    forget_before(now, window);
    if (samples_.empty()) return 0;
    // The lower bound of one second keeps the first chunk of a run from showing a huge rate: 2 MB
    // after 0.1 s reads 2 MB/s, not 20. A run of 60 s with a window of 5 divides by 5, as the
    // total holds no older bytes. The inner max keeps the upper bound from falling below the lower
    // one, which std::clamp does not allow.
    const double span = std::clamp(now - run_start_, 1.0, std::max(window, 1.0));
    return static_cast<double>(total_) / span;
  }

 private:
  void forget_before(double now, double window) {
    // A sample exactly one window old is dropped too.
    while (!samples_.empty() && samples_.front().first <= now - window) {
      total_ -= samples_.front().second;
      samples_.pop_front();
    }
  }

  std::deque<std::pair<double, std::int64_t>> samples_;
  // Kept equal to the sum of the bytes in samples_, so a rate needs no loop over them.
  std::int64_t total_ = 0;
  double run_start_ = 0;
};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The length of the well-formed UTF-8 sequence at the start of `text` that is no control
// character (C1 controls are U+0080 to U+009F), or 0.
std::size_t printable_sequence_length(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xc3 would be negative and fail the
  // range checks below. `text` must not be empty, because the first byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds check comes first, so a sequence cut off by the end of the text counts as malformed
  // instead of reading past it.
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead >= 0x20 && lead < 0x7f) return 1;
  // Leads 0xc0 and 0xc1 could start overlong forms only, so the range begins at 0xc2. The bytes c3
  // a9 give 2; c2 85 is the C1 control U+0085 and gives 0.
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
  // C0 controls, DEL, stray continuation bytes and leads that UTF-8 does not have end here.
  return 0;
}

}  // namespace

std::string printable_on_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = printable_sequence_length(text);
    if (length == 0) {
      // One byte is escaped and the scan resumes at the next, so a bad lead never swallows good
      // text after it. For c2 85 the first byte gives \xc2, then 85 stands alone as a stray
      // continuation and gives \x85.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

namespace {

std::string_view change_verb(const FinishedChange& change) {
  const std::string_view type = change.sync_event_type;
  // change_line handles created files before it asks for a verb, so a CREATE that arrives here is
  // a folder.
  if (type == SyncEventType::CREATE) return "created folder";
  if (type == SyncEventType::DELETE) return "deleted";
  if (type == SyncEventType::RENAME) return "renamed";
  if (type == SyncEventType::MOVE) return "moved";
  if (type == SyncEventType::LOCK_CHANGE) return "updated the lock of";
  // Covers an edited folder and any type not named above.
  return "updated";
}

// `old_path`: where a rename or a move took the item from, when known.
std::string change_line(const FinishedChange& change, bool upload, const std::string& path,
                        const std::optional<std::string>& old_path) {
  const std::string_view side = upload ? "on Quarn" : "locally";
  const bool content = change.sync_event_type == SyncEventType::CREATE || change.sync_event_type == SyncEventType::EDIT;
  // A create or edit whose event carried no new source state has `folder` false and is therefore
  // worded as a file.
  if (content && !change.folder) return fmt::format("{} {}", upload ? "uploaded" : "downloaded", path);
  const bool relocated =
      change.sync_event_type == SyncEventType::RENAME || change.sync_event_type == SyncEventType::MOVE;
  // Equal paths would read as a rename of something to itself, so they fall through to the form
  // with one path.
  if (relocated && old_path && *old_path != path) {
    // The verb follows the parents, not the event type: a MOVE from parent 7 to parent 7 reads
    // "renamed", and a RENAME with two different parents reads "moved". An unknown parent counts
    // as the same one.
    const bool same_parent = !change.old_parent_item_id || !change.parent_item_id ||
                             *change.old_parent_item_id == *change.parent_item_id;
    return fmt::format("{} {} to {} {}", same_parent ? "renamed" : "moved", *old_path, path, side);
  }
  return fmt::format("{} {} {}", change_verb(change), path, side);
}

std::string direction_status(std::string_view title, const TransferFigures& figures) {
  // Bytes without a file still count as work, giving "0 files, 1.0 KB left"; a negative byte count
  // with files present is shown as 0 bytes below.
  if (figures.files == 0 && figures.bytes <= 0) return fmt::format("{}: none", title);
  std::string text = fmt::format("{}: {} {}, {} left", title, figures.files, figures.files == 1 ? "file" : "files",
                                 progress_size(static_cast<double>(std::max<std::int64_t>(figures.bytes, 0))));
  if (figures.bytes_per_second > 0) text += fmt::format(", {}/s", progress_size(figures.bytes_per_second));
  return text;
}

// What the problem-files window says of a problem, on one line: its short and its long description.
std::string problem_description(const ProblemTuple& problem) {
  const ItemStatusFSSpecificReasonDetail info = ProblemStatuses::get_problem_reason_info(problem);
  if (info.long_text.empty()) return info.short_text;
  if (info.short_text.empty()) return info.long_text;
  // Calling back() is valid because an empty short text has returned above. "Locked" and "Close
  // it." join as "Locked. Close it.", while a short text ending in "!" gets no extra full stop.
  const bool ends_sentence = std::string_view(".!?").find(info.short_text.back()) != std::string_view::npos;
  return fmt::format("{}{} {}", info.short_text, ends_sentence ? "" : ".", info.long_text);
}

// A path of a problem as the lines show it: quoted, or the sync folder itself.
std::string quoted_problem_path(const std::string& path) {
  return path.empty() ? std::string("(the sync folder)") : fmt::format("\"{}\"", printable_on_terminal(path));
}

}  // namespace

std::string progress_size(double bytes) {
  const auto whole = static_cast<std::int64_t>(std::llround(bytes));
  // The test uses the rounded number, so 1023.4 reads "1023 bytes", while 1023.6 rounds to 1024,
  // goes on to the units and reads "1.0 KB".
  if (std::llabs(whole) < 1024) return fmt::format("{} {}", whole, whole == 1 ? "byte" : "bytes");
  static constexpr std::array<std::string_view, 8> units = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double size = bytes / 1024.0;
  std::size_t unit = 0;
  // The index check keeps `unit` inside the table, so a size beyond the last unit stays in YB with
  // a large number.
  while (std::fabs(size) >= 1024.0 && unit + 1 < units.size()) {
    size /= 1024.0;
    ++unit;
  }
  // 1023.96 KB would read "1024.0 KB": the next unit reads better.
  if (std::fabs(size) >= 1023.95 && unit + 1 < units.size()) {
    size /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", size, units[unit]);
}

std::string status_line(TransferFigures uploads, TransferFigures downloads, std::optional<std::int64_t> items) {
  if (items) {
    // Raised to zero before the cast, since a negative count would wrap to a huge unsigned limit.
    // With 3 upload files and 1 item the line says "1 file"; with 0 items, a direction that has
    // files but no bytes reads "none".
    const auto most = static_cast<std::size_t>(std::max<std::int64_t>(*items, 0));
    uploads.files = std::min(uploads.files, most);
    downloads.files = std::min(downloads.files, most);
  }
  std::string line = direction_status("Uploads", uploads) + " | " + direction_status("Downloads", downloads);
  if (items) line += fmt::format(" | {} {} to sync", *items, *items == 1 ? "item" : "items");
  return line;
}

LineSink line_sink(std::FILE* stream) {
  quarn_assert(stream != nullptr, "A line sink needs a stream");
  // The sink keeps the bare pointer and does not close the stream. The length is passed to fwrite
  // because a view need not end in a zero byte, and the flush makes a line appear at once even
  // when output goes to a pipe.
  return [stream](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  };
}

struct CommandLineProgress::State {
  State(LineSink sink_in, CommandLineProgressSource source_in, Options options_in)
      : sink(std::move(sink_in)), source(std::move(source_in)), options(std::move(options_in)) {
    // Filled in here so that later code can call the clock without testing it.
    if (!options.clock) options.clock = monotonic_seconds;
  }

  const LineSink sink;
  const CommandLineProgressSource source;
  Options options;

  mutable RankedMutex mutex{LockLevel::leaf};
  // The _any variant is needed because std::condition_variable waits only on a lock of std::mutex,
  // not of RankedMutex.
  std::condition_variable_any wake;
  std::deque<FinishedChange> finished;  // guarded by mutex
  TransferRate upload_rate;             // guarded by mutex
  TransferRate download_rate;           // guarded by mutex
  bool stopping = false;                // guarded by mutex

  // Kept apart from `mutex` so that a slow terminal holds up printing but not the threads that
  // post notifications.
  std::mutex output_mutex;  // taken only around the sink

  // The thread's own: whether there was work since the last "Up to date" (at first: the first pass
  // is still to come).
  bool busy = true;
  // The thread's own: the problems already printed, while they stay problems.
  std::set<std::pair<std::string, std::string>> shown_problems;

  bool is_upload(const std::string& fs_adapter_id) const { return fs_adapter_id == source.local_fs_adapter_id; }

  void print(std::string_view line) {
    std::lock_guard guard(output_mutex);
    sink(line);
  }

  // ---- On the posting threads.

  void on_state_changed(const SyncEventStateChangedNotification& notification) {
    const SyncEventState& state = notification.new_event_state();
    const bool succeeded = state.is(SyncEventState::SUCCEEDED);
    // Other states are passed over, so an event is queued when it reaches an end state.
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
    if (const auto& old_location = event.old_location()) {
      change.old_parent_item_id = old_location->first;
      change.old_name = old_location->second.optional();
    }
    change.succeeded = succeeded;
    // Locked after the copying is done, so no getter of the event runs under this leaf-level lock.
    std::lock_guard guard(mutex);
    finished.push_back(std::move(change));
    wake.notify_all();
  }

  void on_file_transfer(const FileTransferProgressNotification& notification) {
    if (notification.event_type() != FileTransferEventType::CHUNK_COMPLETED) return;
    // The clock may be a caller's function, so it is called before the lock is taken.
    const double now = options.clock();
    std::lock_guard guard(mutex);
    TransferRate& rate = is_upload(notification.fs_adapter_id()) ? upload_rate : download_rate;
    rate.add(now, notification.size(), options.rate_window);
  }

  // ---- On the printer's thread, no lock held.

  std::optional<std::string> ask_path(const std::string& fs_adapter_id, const ItemID& item_id) const {
    // Without a lookup function, or when it throws, callers get no path and fall back on names.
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
      // The lookup happens at print time, so it gives the item's place now, not at the time of the
      // event. An empty result is not accepted as the item's path; the parent and name are tried
      // next.
      if (auto path = ask_path(change.source_fs_adapter_id, *change.item_id); path && !path->empty()) return *path;
    }
    if (change.parent_item_id && !change.name.empty()) {
      if (auto parent = ask_path(change.source_fs_adapter_id, *change.parent_item_id)) {
        // For a parent, unlike for the item, an empty path is a valid answer: it is the sync
        // folder, so no slash is put before the name. Parent "docs" and name "a.txt" give
        // "docs/a.txt".
        return parent->empty() ? change.name : *parent + "/" + change.name;
      }
    }
    if (!change.name.empty()) return change.name;
    return change.item_id ? fmt::format("item {}", *change.item_id) : std::string("an unknown item");
  }

  // Where a rename or a move took the item from: the old parent's path and the old name.
  std::optional<std::string> old_path_of(const FinishedChange& change) const {
    if (change.sync_event_type != SyncEventType::RENAME && change.sync_event_type != SyncEventType::MOVE) {
      return std::nullopt;
    }
    // Each missing half is taken from the present: a rename without an old parent uses the current
    // parent, a move without an old name keeps the name. If both are missing, the result is
    // normally the current path, which change_line then leaves out.
    const std::optional<ItemID>& parent = change.old_parent_item_id ? change.old_parent_item_id : change.parent_item_id;
    const std::string name = change.old_name.value_or(change.name);
    if (!parent || name.empty()) return std::nullopt;
    const std::optional<std::string> parent_path = ask_path(change.source_fs_adapter_id, *parent);
    if (!parent_path) return std::nullopt;
    return parent_path->empty() ? name : *parent_path + "/" + name;
  }

  void print_change(const FinishedChange& change) {
    // Set before the failure check, so a failed change also leads to a later "Up to date".
    busy = true;
    // A failure is printed from the problem list, with the text the user sees everywhere.
    if (!change.succeeded) return;
    std::optional<std::string> old_path = old_path_of(change);
    // Both paths are made printable before change_line compares them, so the comparison is between
    // texts of the same form.
    if (old_path) old_path = printable_on_terminal(*old_path);
    const std::string path = printable_on_terminal(path_of(change));
    print(change_line(change, is_upload(change.source_fs_adapter_id), path, old_path));
  }

  // Prints each problem not printed yet; forgets those that are no longer problems, so that one
  // that comes back is printed again.
  void print_new_problems() {
    std::vector<std::pair<std::string, std::string>> problems;
    try {
      problems = source.problem_items();
    } catch (const std::exception& error) {
      QLOG_WARNING("The problem items could not be read: {}", error.what());
      // shown_problems stays as it was, so a failed read does not cause known problems to be
      // printed again at the next tick.
      return;
    }
    std::set<std::pair<std::string, std::string>> current(problems.begin(), problems.end());
    for (const auto& problem : problems) {
      // The key is the path with its text, so a file whose problem text changes is printed again.
      // The test is against the previous round's set, not `current`, which already holds the whole
      // new list.
      if (shown_problems.contains(problem)) continue;
      print(fmt::format("failed {}: {}", quoted_problem_path(problem.first), printable_on_terminal(problem.second)));
      busy = true;
    }
    shown_problems = std::move(current);
  }

  void tick() {
    // Runs before the counts so that a new failure is printed ahead of the "Up to date" that the
    // same tick may print.
    print_new_problems();
    std::tuple<std::size_t, std::int64_t, std::int64_t> uploads;
    std::tuple<std::size_t, std::int64_t, std::int64_t> downloads;
    std::optional<std::int64_t> items;
    bool engine_busy = false;
    try {
      uploads = source.network_activity(NetworkActivityType::UPLOADS);
      downloads = source.network_activity(NetworkActivityType::DOWNLOADS);
      // `items` stays empty when the source has no counter, which drops that part of the status
      // line; a negative count becomes 0.
      if (source.items_remaining) items = std::max<std::int64_t>(source.items_remaining(), 0);
      if (source.engine_busy) engine_busy = source.engine_busy();
    } catch (const std::exception& error) {
      QLOG_WARNING("The sync progress could not be read: {}", error.what());
      // `busy` is left unchanged, so a failed read can neither announce "Up to date" nor suppress
      // it later.
      return;
    }
    const auto [up_files, up_bytes, up_seconds] = uploads;
    const auto [down_files, down_bytes, down_seconds] = downloads;
    const bool counted = up_files > 0 || up_bytes > 0 || down_files > 0 || down_bytes > 0 || items.value_or(0) > 0;
    if (!counted && !engine_busy) {
      // Printed on the change from busy to idle; further idle ticks stay silent until something
      // sets `busy` again.
      if (busy) print("Up to date");
      busy = false;
      return;
    }
    busy = true;
    // A scan with nothing counted yet has nothing to show.
    if (!counted) return;
    const double now = options.clock();
    double up_rate = 0;
    double down_rate = 0;
    {
      // Posting threads add to the same windows, and reading a rate also removes expired samples,
      // so reading needs the lock as well.
      std::lock_guard guard(mutex);
      up_rate = upload_rate.bytes_per_second(now, options.rate_window);
      down_rate = download_rate.bytes_per_second(now, options.rate_window);
    }
    print(status_line({up_files, up_bytes, up_rate}, {down_files, down_bytes, down_rate}, items));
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
  // The callbacks and the thread capture this copy and not `this`, so State stays valid for a
  // callback still running or a thread that outlasts the bounded join.
  std::shared_ptr<State> state = state_;
  subscriptions_.push_back(center.subscribe<SyncEventStateChangedNotification>(
      kSubscriberId, [state](const SyncEventStateChangedNotification& n) { state->on_state_changed(n); }));
  subscriptions_.push_back(center.subscribe<FileTransferProgressNotification>(
      kSubscriberId, [state](const FileTransferProgressNotification& n) { state->on_file_transfer(n); }));
  thread_ = std::make_shared<SyncThread>([state] { run(state); }, std::string(kThreadName), /*daemon=*/true);
  try {
    thread_->start();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the subscriptions are removed here;
    // otherwise the callbacks would go on filling a queue that no thread drains.
    for (const Subscription& subscription : subscriptions_) center.unsubscribe(kSubscriberId, subscription);
    throw;
  }
}

CommandLineProgress::~CommandLineProgress() {
  try {
    stop();
  } catch (const std::exception& error) {
    // An exception leaving a destructor would end the process, so it is logged instead.
    QLOG_ERROR("The command-line progress did not stop cleanly: {}", error.what());
  }
}

void CommandLineProgress::stop() {
  if (stopped_) return;
  // Set before the work, so if stop() throws, the destructor's call does not repeat it.
  stopped_ = true;
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  // Must come before the flag is raised: a change queued after the thread's last drain would never
  // be printed.
  for (const Subscription& subscription : subscriptions_) center.unsubscribe(kSubscriberId, subscription);
  subscriptions_.clear();
  {
    // Raising the flag under the mutex prevents a lost wake-up between the thread's check of the
    // condition and its going to sleep.
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
  }
  thread_->join(state_->options.join_timeout);
}

void CommandLineProgress::print_problems() {
  // Asked for before the output lock is taken, so a slow source does not block the printer
  // thread's lines.
  const std::vector<std::pair<std::string, std::string>> problems = state_->source.problem_items();
  if (problems.empty()) {
    state_->print("No problems");
    return;
  }
  std::vector<std::string> lines;
  lines.reserve(problems.size() + 1);
  lines.push_back(fmt::format("{} {}:", problems.size(), problems.size() == 1 ? "problem" : "problems"));
  for (const auto& [path, text] : problems) {
    lines.push_back(fmt::format("  {}: {}", quoted_problem_path(path), printable_on_terminal(text)));
  }
  // Held over the whole list so that no live line lands between its rows. The sink is called
  // directly because print() would lock this same non-recursive mutex again.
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
      // Wakes for a stop, a queued change or the tick, whichever comes first, and releases the
      // mutex while it waits. If next_tick has already passed, it returns at once.
      state->wake.wait_until(lock, next_tick, [&] { return state->stopping || !state->finished.empty(); });
      // Taking the whole queue in one swap lets the lines be formatted and printed without the
      // lock. The flag is read under the same lock, so changes queued before the stop are in this
      // batch.
      changes.swap(state->finished);
      stopping = state->stopping;
    }
    for (const FinishedChange& change : changes) state->print_change(change);
    if (stopping) {
      // What failed just before the stop is printed as it happened, before any list of problems.
      state->print_new_problems();
      return;
    }
    // Checked after each batch, not just after a timeout, so a steady flow of changes cannot hold
    // back the status line.
    if (std::chrono::steady_clock::now() >= next_tick) {
      state->tick();
      // Counted from the end of the tick, so after a slow one the next still waits a full interval
      // instead of several running in a row.
      next_tick = std::chrono::steady_clock::now() + wait_span(state->options.tick_interval);
    }
  }
}

CommandLineProgressSource command_line_progress_source(const SyncFrameworkController& controller) {
  const std::shared_ptr<SyncFramework>& framework = controller.sync_framework();
  quarn_assert(framework != nullptr, "The command-line progress needs a built sync framework");
  // The functions below hold this weak pointer, so the source does not keep the framework alive; a
  // call after it is gone fails the assertion in `running`.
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
    // A missing number of seconds is passed on as -1.
    return std::tuple<std::size_t, std::int64_t, std::int64_t>{items, bytes, seconds.value_or(-1)};
  };
  source.problem_items = [running] {
    std::vector<std::pair<std::string, std::string>> items;
    std::set<std::pair<std::string, std::string>> seen;
    for (const ProblemTuple& problem : running()->problem_tuples()) {
      std::pair<std::string, std::string> item{problem.path, problem_description(problem)};
      // Tuples with the same path and text are listed once, at the place of the first. The set
      // takes a copy, which leaves `item` free to be moved into the list.
      if (seen.insert(item).second) items.push_back(std::move(item));
    }
    return items;
  };
  source.item_path = [running](const std::string& fs_adapter_id, const ItemID& item_id) -> std::optional<std::string> {
    return running()->adapter(fs_adapter_id).monitor()->get_path_for_item_id(item_id);
  };
  source.items_remaining = [running] {
    const auto [total, completed] = running()->sync_progress_manager().item_counts();
    // May fall below zero if the counts disagree; tick() raises such a value to 0.
    return total - completed;
  };
  source.engine_busy = [running] {
    // Held in a local so that the framework lives through the whole loop and the final question.
    const std::shared_ptr<SyncFramework> strong = running();
    for (const std::string& fs_adapter_id : strong->fs_adapter_ids()) {
      // A monitor whose scanner has not begun has its first pass still to do.
      if (strong->adapter(fs_adapter_id).monitor()->monitor_status() == MonitorStatus::NOT_STARTED) return true;
    }
    return strong->has_remaining_work();
  };
  return source;
}

}  // namespace quarn
