// The process-wide side of buffered log handlers: the timer that writes out lines that have waited
// a second, the write-out at exit and before fork, and the clock the timer goes by.
//
// Every `BufferedHandler` registers here while it lives. The timer thread "LogFlushTimer" starts
// when a handler first buffers a line; it sleeps until the oldest buffered line of some handler is
// `kBufferedLineMaxAge` old, writes that handler out, and sleeps again (it does not wake while
// nothing is buffered). At exit (`std::exit`, a return from `main`) every handler is written out
// and buffering ends; before `fork` every handler is written out and held, so that the child
// inherits nothing buffered and no lock held by a thread it does not have.
//
// Lock order: a handler's lock, then the timer's own mutex; the timer never holds its mutex while
// it takes a handler's lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarn::log {

class BufferedHandler;

inline constexpr std::chrono::seconds kBufferedLineMaxAge{1};

// Writes out every buffered handler now.
void flush_all_handlers();

// The clock the timer goes by: the steady clock, or a test's own. A clock other than the steady
// clock does not move by itself: the test moves it and then runs a pass of the timer.
using FlushClock = std::chrono::steady_clock::time_point (*)();
void set_flush_clock(FlushClock clock);  // null restores the steady clock
std::chrono::steady_clock::time_point flush_clock_now();

// For tests: wakes the timer and waits (at most 10 s) until it has made a pass that began after this
// call, so that it has seen the flush clock as it is now. Returns false when no timer runs.
bool run_flush_timer_pass();

namespace detail {

void register_buffered_handler(BufferedHandler* handler);
// Waits for a pass of the timer that is writing the handler out to finish.
void unregister_buffered_handler(BufferedHandler* handler);
// Called under the handler's lock when its buffer takes a first line at `since`.
void note_lines_buffered(std::chrono::steady_clock::time_point since);
// Whether buffering has ended (the process is exiting): every line is then written at once.
bool buffering_ended() noexcept;

std::int64_t to_flush_ticks(std::chrono::steady_clock::time_point time) noexcept;
std::chrono::steady_clock::time_point from_flush_ticks(std::int64_t ticks) noexcept;

}  // namespace detail

}  // namespace quarn::log
