// What a command-line sync run prints while it keeps the folder in sync: one line per change the
// engine finished (synced or failed), a status line at most once a tick while there is work, one
// "Up to date" line when the work runs out, and the problem list when the program asks.
//
//   CommandLineProgress progress(line_sink(stdout), command_line_progress_source(controller));
//   ...                       // sync until Ctrl+C
//   progress.stop();
//   progress.print_problems();
//
// The lines (stable: scripts may read them; <path> is the path below the sync folder, with control
// characters (C0, DEL and C1) and bytes that are no well-formed UTF-8 written as \xNN per byte, so
// that one item is always one line and no name reaches the terminal as an escape sequence):
//   "Signed in as <login>, syncing <folder>"  printed by the program once the framework runs
//   "uploaded <path>"                      a file created or edited locally is now on Quarn
//   "downloaded <path>"                    a file created or edited on Quarn is now local
//   "renamed <old path> to <path> on Quarn" / "... locally"   a rename, with the name it had
//   "moved <old path> to <path> on Quarn" / "... locally"     a move to another folder
//   "<change> <path> on Quarn"             any other local change replayed on Quarn
//   "<change> <path> locally"              any other change on Quarn replayed locally
//       <change>: "created folder", "deleted", "renamed", "moved", "updated the lock of"
//   "failed \"<path>\": <text>"            a problem item appeared: <text> is what the problem-files
//                                          window says of it (its short and long descriptions);
//                                          printed once while it stays a problem
//   "Uploads: <n> files, <size> left, <size>/s | Downloads: ... | <n> items to sync"
//                                          the status line (status_line below)
//   "Up to date"                           the first tick without work after some work, and after
//                                          the first full pass of both sides, even with nothing to do
//   "<n> problems:" then "  \"<path>\": <text>" per problem ("(the sync folder)" for an empty
//       path), or "No problems"           print_problems
// A file's path is looked up when its line is printed; an item the source can no longer place is
// shown by its parent's path and its name, or its name alone.
//
// Which changes: every sync event that reaches SUCCEEDED. An event that reaches FAILED prints no line
// of its own: its problem item does, so that the live line and the final list read the same, and
// problems that no failed event announces are shown too; the problem list is read at every tick and
// once more at the stop. Direction: an event whose source is the source's local side is an upload,
// any other a download; the same holds for the transfer progress that gives the rates.
//
// The rate of a direction is the bytes of its transferred chunks (CHUNK_COMPLETED) in the last
// `rate_window` seconds, divided by the time since the first chunk of the current run of chunks
// (no longer than the window and no shorter than one second); it is 0 once no chunk arrived for a
// whole window. Work: a direction with files or bytes remaining, pending changes counted by the
// source, or an engine the source says is busy (a side that has not finished a pass); a finished
// change also counts as work, so the next idle tick says "Up to date". The printer starts busy, so
// the end of the first full pass says "Up to date" even when there was nothing to sync.
//
// Ownership and threads: the program constructs one while the sync framework controller exists and
// stops it before the controller goes; the source's functions must stay callable until `stop`
// returns. Construction subscribes (as "CommandLineProgress") to sync event state changes and file
// transfer progress and starts "CommandLineProgressThread"; the callbacks run on the posting
// threads, inside the notification center's delivery, and only append to the shared state under
// `State::mutex` (level leaf), which nothing holds while calling out. The thread formats and
// prints the lines and asks the source for counts and paths, with no lock held. `print_problems`
// runs on the caller's thread. The sink is called by one thread at a time (`State::output_mutex`,
// a plain mutex taken only around the sink).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop_utils/seconds.h"
#include "util/native_id.h"
#include "util/notification_center.h"

namespace quarn {

class SyncFrameworkController;
class SyncThread;

// The text with every control character (C0, DEL and C1) and every byte that is no part of
// well-formed UTF-8 written as \xNN per byte: it stays on its line, and no terminal takes any of it
// for an escape sequence.
std::string printable_on_terminal(std::string_view text);

// Receives one line at a time, without its end of line.
using LineSink = std::function<void(std::string_view line)>;

// Writes each line and an end of line to `stream` and flushes it. `stream` must stay open while the
// sink is in use.
LineSink line_sink(std::FILE* stream);

// A number of bytes as the progress lines show sizes: whole bytes below 1 KB ("0 bytes", "1 byte",
// "512 bytes"), else one decimal and the unit of 1024 ("1.5 KB", "400.3 MB").
std::string progress_size(double bytes);

// What remains of one direction, and its rate (bytes per second; 0: none measured yet).
struct TransferFigures {
  std::size_t files = 0;
  std::int64_t bytes = 0;
  double bytes_per_second = 0;
};

// The status line: "Uploads: 1 file, 400.3 MB left, 2.0 MB/s | Downloads: none | 1 item to sync".
// A direction without files or bytes reads "none"; one without a measured rate yet (a transfer that
// is starting) shows no rate. With an item count, no direction counts more files than there are
// items to sync (a file still in the transfer counts is one of those items).
std::string status_line(TransferFigures uploads, TransferFigures downloads, std::optional<std::int64_t> items);

// What the printer asks of the running engine. Every function is called on the printer's thread
// (problem_items on the thread of `print_problems`), with no lock of the printer held. On the
// printer's thread a function that raises loses that tick's status line or that item's path
// (logged), nothing else; `print_problems` raises what problem_items raises.
struct CommandLineProgressSource {
  // The local side's adapter id: its events and transfers are uploads.
  std::string local_fs_adapter_id;
  // (files, bytes, seconds) remaining of UPLOADS or DOWNLOADS (a NetworkActivityType member).
  std::function<std::tuple<std::size_t, std::int64_t, std::int64_t>(std::string_view activity_type)> network_activity;
  // (path, text) of every current problem, oldest first; the text is what the problem-files window
  // says of it.
  std::function<std::vector<std::pair<std::string, std::string>>()> problem_items;
  // The path below the sync folder of an item of the side, or none when the side does not know it.
  std::function<std::optional<std::string>(const std::string& fs_adapter_id, const ItemID& item_id)> item_path;
  // Optional: the number of changes (of every kind) still to sync.
  std::function<std::int64_t()> items_remaining;
  // Optional: whether the engine still works on its own (a side that has not begun or ended its
  // first pass, a scan, a queued change).
  std::function<bool()> engine_busy;
};

// The source over a controller whose framework is built: its network activity, its problem items
// with the problem-files window's texts, the paths of the framework's monitors, the progress
// manager's item counts, and whether a monitor or a queue has work (or a monitor has not started).
// The controller must outlive every use of the source.
CommandLineProgressSource command_line_progress_source(const SyncFrameworkController& controller);

class CommandLineProgress {
 public:
  static constexpr std::string_view kSubscriberId = "CommandLineProgress";
  static constexpr std::string_view kThreadName = "CommandLineProgressThread";

  struct Options {
    // Seconds on a clock that does not jump, for the rates; none: the monotonic clock.
    std::function<double()> clock;
    // The least time between two status lines (real time).
    Seconds tick_interval{1.0};
    // How far back the rate looks (seconds of `clock`).
    double rate_window = 5.0;
    // The bound of the join in `stop`.
    Seconds join_timeout{5.0};
  };

  // Subscribes and starts the thread. An assertion fails without a sink, a network_activity or a
  // problem_items, or with a tick interval or a rate window that is not above zero.
  CommandLineProgress(LineSink sink, CommandLineProgressSource source, Options options);
  CommandLineProgress(LineSink sink, CommandLineProgressSource source)
      : CommandLineProgress(std::move(sink), std::move(source), Options{}) {}
  // stop().
  ~CommandLineProgress();
  CommandLineProgress(const CommandLineProgress&) = delete;
  CommandLineProgress& operator=(const CommandLineProgress&) = delete;

  // Unsubscribes, prints the lines of the changes already reported, ends the thread and waits for
  // it (bounded). A second call does nothing.
  void stop();

  // Prints the source's current problem list, or "No problems"; any thread, also after stop().
  void print_problems();

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<Subscription> subscriptions_;
  std::shared_ptr<SyncThread> thread_;
  bool stopped_ = false;
};

}  // namespace quarn
