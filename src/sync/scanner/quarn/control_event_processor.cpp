/*
 * Keeps each request twice, as a row of control_event and as an entry of the in-memory schedule,
 * both keyed by event type. The constructor fills the schedule from the rows; a request from the
 * feed goes to the row first, then to the schedule. The worker loop picks the entries whose time
 * has passed and compares `LAST_GAT_CALL` with the request's start: either the row and the entry
 * go, or a listing is asked for and both stay for the next pass. `State` is shared with the
 * worker's function, which therefore does not depend on the processor object itself.
 */
#include "sync/scanner/quarn/control_event_processor.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>

#include "db_model/db_model.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "sync/scanner/scanned_item.h"
#include "util/lock_rank.h"
#include "util/time_utils.h"

namespace quarn {

namespace {

constexpr std::string_view kLastGatCall = "LAST_GAT_CALL";

OlvecTime system_utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The generator and its mutex sit behind shared pointers because a std::function must be copyable;
// every copy then draws from the same sequence. The mutex is needed because draws come both from
// scheduling and from the worker's sleep, on different threads, and the generator itself is not
// synchronized.
std::function<std::int64_t(std::int64_t, std::int64_t)> system_random_integer() {
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [generator, mutex](std::int64_t low, std::int64_t high) {
    std::lock_guard guard(*mutex);
    return std::uniform_int_distribution<std::int64_t>(low, high)(*generator);
  };
}

// Built from the local clock reading, not from elapsed time, so it stays right on days when the
// zone changes its offset. A local time of 14:30:05 gives 14 * 3600 + 30 * 60 + 5 = 52205 seconds.
std::chrono::seconds machine_local_time_of_day(OlvecTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return std::chrono::seconds(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// Nothing notifies this local condition variable and its predicate is false throughout, so
// spurious wake-ups are ignored and the wait ends by timeout or by the stop token. The `_any`
// variant is used because std::condition_variable has no wait that takes a stop token.
void interruptible_sleep(std::chrono::seconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

// Goes through a double, so a fraction is accepted and cut off: "12.75" gives 12. The whole text
// has to be used up: "12x" stops after two of three characters and gives nothing, as does empty
// text, for which std::stod throws.
std::optional<std::int64_t> whole_number(std::string_view text) {
  try {
    std::size_t used = 0;
    const std::string copy(text);
    const double value = std::stod(copy, &used);
    if (used != copy.size()) return std::nullopt;
    return static_cast<std::int64_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string format_stored_utc_time(OlvecTime time) {
  // Floor, not truncation, keeps the microseconds from going negative before 1970: half a second
  // before the epoch becomes 23:59:59 plus 500000 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros = (time - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}", seconds);
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text;
}

OlvecTime parse_stored_utc_time(std::string_view text) { return parse_iso8601(text).as_utc(); }

// The number is tried only after the time text has failed to parse. Falling back to 1970 makes a
// request with a later start count as not yet served, so an unreadable value leads to another
// listing, not to a dropped request.
OlvecTime last_gat_call_time(const std::optional<std::string>& value) {
  if (!value) return OlvecTime{};
  try {
    return parse_stored_utc_time(*value);
  } catch (const std::exception&) {
  }
  if (const auto seconds = whole_number(*value)) return OlvecTime{std::chrono::seconds(*seconds)};
  QLOG_WARNING("{} holds neither a time nor a number of seconds: {}", kLastGatCall, *value);
  return OlvecTime{};
}

// ---------------------------------------------------------------------------------------------------

struct ControlEventProcessor::State {
  InitiateFullScan initiate_full_scan;
  ControlEventProcessorOptions options;
  mutable RankedMutex mutex{LockLevel::leaf};
  // Event type to execution time and request. The transparent comparison lets `scheduled_time`
  // look up a string_view without building a string.
  std::map<std::string, std::pair<OlvecTime, QuarnControlEvent>, std::less<>> schedule;  // guarded by mutex
  // One stop source serves both the loop's checks and the sleep, so a single request ends either.
  std::stop_source stop;

  OlvecTime preferred_time(OlvecTime start, std::int64_t window) const;
  void schedule_event(const QuarnControlEvent& event);
  void store_event(const QuarnControlEvent& event);
  // The "GATv2" action: whether the request is complete. Decides inside the transaction; asks for
  // the listing only after it.
  bool full_listing_action(const QuarnControlEvent& event);
  void run_due_events();
  void run();
};

const std::vector<std::string_view>& ControlEventProcessor::control_events() {
  static const std::vector<std::string_view> events = {GAT_CONTROL_EVENT};
  return events;
}

// The window must not be negative, since the draw needs low <= high. With a start of 05:00 local
// and a window of 10800, a draw of 3600 gives 06:00 and is rejected, while a draw of 9000 gives
// 07:30 and is taken. A window of 0 returns the start itself, whatever the hour.
OlvecTime ControlEventProcessor::State::preferred_time(OlvecTime start, std::int64_t window) const {
  OlvecTime candidate = start;
  for (int attempt = 0; attempt < PREFERRED_TIME_TRIES; ++attempt) {
    candidate = start + std::chrono::seconds(options.random_integer(0, window));
    const std::chrono::seconds time_of_day = options.local_time_of_day(candidate);
    if (time_of_day > std::chrono::hours(7) && time_of_day < std::chrono::hours(17)) return candidate;
  }
  return candidate;
}

// Only the part of the window still ahead is used. For a start of 08:00 and a window of 7200, a
// request handled at 09:00 is drawn from the remaining 3600 seconds; handled at 11:00, after the
// end at 10:00, it gets `GRACE_INTERVAL` seconds counted from now. The stored request keeps its
// original start, which the completion check needs.
void ControlEventProcessor::State::schedule_event(const QuarnControlEvent& event) {
  const OlvecTime end = event.start_time + std::chrono::seconds(event.window);
  const OlvecTime effective_start = std::max(options.utc_now(), event.start_time);
  const std::int64_t effective_window =
      end >= effective_start ? std::chrono::floor<std::chrono::seconds>(end - effective_start).count() : GRACE_INTERVAL;
  const OlvecTime execution_time = preferred_time(effective_start, effective_window);
  {
    // The time is drawn before this leaf lock is taken, because the default draw locks a mutex of
    // its own. A later request of the same type replaces the entry, so there is at most one per
    // type.
    std::lock_guard guard(mutex);
    schedule.insert_or_assign(event.event_type, std::make_pair(execution_time, event));
  }
  QLOG_DEBUG("Scheduled control event at: {}", format_stored_utc_time(execution_time));
}

// Update first, insert only when no row was changed: this keeps one row per type, and the shared
// transaction keeps both steps together.
void ControlEventProcessor::State::store_event(const QuarnControlEvent& event) {
  DBModel::transaction([&] {
    const auto db = DBModel::db();
    const DBValue start_time(format_stored_utc_time(event.start_time));
    const auto changed = db->update("UPDATE control_event SET start_time = ?, window = ? WHERE event_type = ?",
                                    {start_time, DBValue(event.window), DBValue(event.event_type)});
    if (changed == 0) {
      db->insert("INSERT INTO control_event (event_type, start_time, window) VALUES (?, ?, ?)",
                 {DBValue(event.event_type), start_time, DBValue(event.window)});
    }
  });
  QLOG_DEBUG("Stored control event {}", event.to_string());
}

bool ControlEventProcessor::State::full_listing_action(const QuarnControlEvent& event) {
  const bool complete = DBModel::transaction([&] {
    const auto db = DBModel::db();
    // The row's start wins over the one in memory; the event's own start serves only when the row
    // is absent or its start is null.
    OlvecTime start_time = event.start_time;
    const auto rows = db->fetch_all("SELECT start_time FROM control_event WHERE event_type = ?",
                                    {DBValue(event.event_type)});
    if (!rows.empty() && !rows.front()[0].is_null()) {
      const DBValue& stored = rows.front()[0];
      // A start may be stored as whole seconds since 1970 or as text; both forms are read.
      start_time = stored.is_integer() ? OlvecTime{std::chrono::seconds(stored.as_int64())}
                                       : parse_stored_utc_time(stored.to_string());
    }
    const OlvecTime last_gat_call = last_gat_call_time(read_persistent_state(kLastGatCall));
    // Equality counts as done: a listing completed exactly at the requested start satisfies the
    // request. `QuarnFullScanBuffer` writes `LAST_GAT_CALL` after a listing that succeeded, so a
    // failed one leaves the request pending.
    if (last_gat_call >= start_time) {
      QLOG_DEBUG("Stopping tracking for ControlEvent: {}", event.to_string());
      db->delete_rows("DELETE FROM control_event WHERE event_type = ?", {DBValue(event.event_type)});
      return true;
    }
    return false;
  });
  // False makes the caller keep the schedule entry, whose time has already passed, so the next
  // pass checks again and repeats the request if needed.
  if (!complete) initiate_full_scan(FSScannerFullScanReason::GAT_CONTROL_EVENT);
  return complete;
}

// Copies the type names first so that the lock is not held while an action runs. Each entry is
// then looked up again, since it may have been replaced or moved to a later time since the copy.
void ControlEventProcessor::State::run_due_events() {
  std::vector<std::string> types;
  {
    std::lock_guard guard(mutex);
    for (const auto& [type, entry] : schedule) types.push_back(type);
  }
  const OlvecTime now = options.utc_now();
  for (const std::string& type : types) {
    std::optional<QuarnControlEvent> event;
    {
      std::lock_guard guard(mutex);
      const auto found = schedule.find(type);
      // Strictly earlier: an entry scheduled for exactly this instant waits for the next pass.
      if (found != schedule.end() && found->second.first < now) event = found->second.second;
    }
    if (!event) continue;
    // The constructor schedules rows of whatever type the table holds, so a type without an action
    // can turn up here; its entry and row are left in place.
    if (type != GAT_CONTROL_EVENT) continue;
    if (full_listing_action(*event)) {
      std::lock_guard guard(mutex);
      schedule.erase(type);
    }
  }
}

// The first pass comes before the first sleep, so requests that fell due while the program was not
// running are handled at once. An exception ends only its own pass; otherwise it would end the
// thread and with it all later passes.
void ControlEventProcessor::State::run() {
  const std::stop_token token = stop.get_token();
  while (!token.stop_requested()) {
    try {
      run_due_events();
    } catch (const std::exception& error) {
      QLOG_ERROR("Control events could not be run: {}", error.what());
    }
    if (token.stop_requested()) break;
    options.sleep(std::chrono::seconds(options.random_integer(MINIMUM_SLEEP, GRACE_INTERVAL)), token);
  }
}

ControlEventProcessor::ControlEventProcessor(InitiateFullScan initiate_full_scan, ControlEventProcessorOptions options)
    : state_(std::make_shared<State>()) {
  state_->initiate_full_scan = std::move(initiate_full_scan);
  // Missing hooks are filled in before the options are stored, because scheduling the restored
  // requests at the end of the constructor already calls them.
  if (!options.utc_now) options.utc_now = system_utc_now;
  if (!options.random_integer) options.random_integer = system_random_integer();
  if (!options.local_time_of_day) options.local_time_of_day = machine_local_time_of_day;
  if (!options.sleep) options.sleep = interruptible_sleep;
  state_->options = std::move(options);

  // Read in one transaction; scheduled after it, since the schedule's lock ranks above the database's.
  std::vector<QuarnControlEvent> events;
  DBModel::transaction([&] {
    for (const auto& row : DBModel::db()->fetch_all("SELECT event_type, start_time, window FROM control_event")) {
      // Caught row by row, so one unreadable row does not keep the others from being restored.
      try {
        const DBValue& start = row[1];
        const OlvecTime start_time = start.is_integer() ? OlvecTime{std::chrono::seconds(start.as_int64())}
                                                        : parse_stored_utc_time(start.to_string());
        // A null window counts as 0: a start still ahead is then the exact execution time, while
        // one already past falls under the grace interval.
        events.push_back({row[0].to_string(), start_time, row[2].optional_int64().value_or(0)});
      } catch (const std::exception& error) {
        QLOG_WARNING("A stored control event cannot be read and is left alone: {}", error.what());
      }
    }
  });
  std::string text;
  for (const QuarnControlEvent& event : events) text += (text.empty() ? "" : ", ") + event.to_string();
  QLOG_DEBUG("Got control events from DB: [{}]", text);
  for (const QuarnControlEvent& event : events) state_->schedule_event(event);
}

ControlEventProcessor::~ControlEventProcessor() { stop(); }

// The thread pointer stays set after `stop`, and the stop request cannot be withdrawn, so a
// stopped processor does not start again.
void ControlEventProcessor::start() {
  if (thread_) return;
  std::shared_ptr<State> state = state_;
  thread_ = SyncThread::invoke_function_on_worker_thread([state] { state->run(); }, std::string(THREAD_NAME), true);
}

// The request has to come before the join: it is what ends the sleep, which could otherwise hold
// the join for up to three hours. Before `start` it only leaves the request set, and a thread
// started later would run no pass.
void ControlEventProcessor::stop() {
  state_->stop.request_stop();
  if (thread_ && thread_->is_started()) thread_->join();
}

bool ControlEventProcessor::is_running() const { return thread_ && thread_->is_alive(); }

bool ControlEventProcessor::process_control_event(const OlvecFeedEvent& event) {
  const auto* control = std::get_if<QuarnControlEvent>(&event);
  return control != nullptr && process_control_event(*control);
}

// Stored before it is scheduled: if the write throws, nothing is scheduled, and if the program
// ends between the two steps, the next constructor picks up the row.
bool ControlEventProcessor::process_control_event(const QuarnControlEvent& event) {
  const auto& types = control_events();
  if (std::find(types.begin(), types.end(), event.event_type) == types.end()) return false;
  state_->store_event(event);
  state_->schedule_event(event);
  QLOG_DEBUG("Stored and scheduled control event: {}", event.to_string());
  return true;
}

void ControlEventProcessor::run_due_events() { state_->run_due_events(); }

std::optional<OlvecTime> ControlEventProcessor::scheduled_time(std::string_view event_type) const {
  std::lock_guard guard(state_->mutex);
  const auto found = state_->schedule.find(event_type);
  if (found == state_->schedule.end()) return std::nullopt;
  return found->second.first;
}

OlvecTime ControlEventProcessor::preferred_time(OlvecTime start, std::int64_t window) const {
  return state_->preferred_time(start, window);
}

}  // namespace quarn
