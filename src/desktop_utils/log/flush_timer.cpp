#include "desktop_utils/log/flush_timer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "desktop_utils/log/handler.h"
#include "desktop_utils/thread_utils.h"

namespace quarn::log {

// What the timer does to a handler besides the public operations.
struct BufferedHandlerAccess {
  static void write_out_reporting(BufferedHandler& handler) {
    try {
      handler.write_out_locked();
    } catch (...) {
      handler.report_write_failure(std::current_exception());
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr auto kPassWaitLimit = std::chrono::seconds(10);

std::atomic<FlushClock> g_flush_clock{nullptr};
std::atomic<bool> g_buffering_ended{false};

class FlushTimer {
 public:
  static FlushTimer& instance() {
    static FlushTimer* const timer = new FlushTimer();  // never destroyed: handlers may outlive statics
    return *timer;
  }

  void add(BufferedHandler* handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(handler);
  }

  void remove(BufferedHandler* handler) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return users_ == 0; });
    std::erase(handlers_, handler);
  }

  void note(TimePoint since) {
    std::lock_guard lock(mutex_);
    if (thread_pid_ != ::getpid()) start_thread_locked();
    TimePoint due = since + kBufferedLineMaxAge;
    if (due < next_check_) {
      next_check_ = due;
      cv_.notify_all();
    }
  }

  bool run_pass() {
    std::unique_lock lock(mutex_);
    if (thread_pid_ != ::getpid()) return false;
    std::uint64_t request = ++requested_;
    cv_.notify_all();
    return cv_.wait_for(lock, kPassWaitLimit, [&] { return served_ >= request; });
  }

  void flush_all() {
    std::vector<BufferedHandler*> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
      ++users_;
    }
    for (BufferedHandler* handler : handlers) handler->write_out();
    std::lock_guard lock(mutex_);
    --users_;
    cv_.notify_all();
  }

  // Before fork: every handler is written out and its lock held, then the timer's mutex, so the
  // child starts with empty buffers and consistent state.
  void before_fork() {
    {
      std::lock_guard lock(mutex_);
      held_for_fork_ = handlers_;
      ++users_;
    }
    for (BufferedHandler* handler : held_for_fork_) {
      handler->lock().lock();
      BufferedHandlerAccess::write_out_reporting(*handler);
    }
    mutex_.lock();
  }

  void after_fork_in_parent() {
    mutex_.unlock();
    for (auto it = held_for_fork_.rbegin(); it != held_for_fork_.rend(); ++it) (*it)->lock().unlock();
    std::lock_guard lock(mutex_);
    held_for_fork_.clear();
    --users_;
    cv_.notify_all();
  }

  // The child has only the forking thread: the locks it holds were taken in the parent's name, and
  // the timer thread is gone. The locks start afresh, and the child writes every line at once: it
  // usually ends soon (often with `_exit`), and it starts no thread of its own.
  void after_fork_in_child() {
    g_buffering_ended.store(true);
    new (&mutex_) std::mutex();
    new (&cv_) std::condition_variable();
    for (BufferedHandler* handler : held_for_fork_) new (&handler->lock()) std::recursive_mutex();
    held_for_fork_.clear();
    users_ = 0;
    thread_pid_ = 0;
    next_check_ = TimePoint::max();
    requested_ = served_ = 0;
  }

 private:
  FlushTimer() {
    std::atexit([] {
      g_buffering_ended.store(true);
      instance().flush_all();
    });
    ::pthread_atfork([] { instance().before_fork(); }, [] { instance().after_fork_in_parent(); },
                     [] { instance().after_fork_in_child(); });
  }

  void start_thread_locked() {
    try {
      std::thread([this] { run(); }).detach();
      thread_pid_ = ::getpid();
    } catch (...) {
      // Without a timer every line is written at once.
      g_buffering_ended.store(true);
    }
  }

  void run() {
    ThreadRegistration registration("LogFlushTimer");
    std::unique_lock lock(mutex_);
    while (true) {
      std::uint64_t serving = requested_;
      next_check_ = TimePoint::max();
      TimePoint cutoff = flush_clock_now() - kBufferedLineMaxAge;
      pass_handlers_ = handlers_;
      ++users_;
      lock.unlock();
      TimePoint next = TimePoint::max();
      for (BufferedHandler* handler : pass_handlers_) {
        if (auto since = handler->flush_if_buffered_since(cutoff)) next = std::min(next, *since + kBufferedLineMaxAge);
      }
      lock.lock();
      --users_;
      served_ = serving;
      cv_.notify_all();
      next_check_ = std::min(next_check_, next);
      TimePoint planned = next_check_;
      auto woken = [&] { return requested_ != serving || next_check_ < planned; };
      if (planned == TimePoint::max()) {
        cv_.wait(lock, woken);
      } else {
        // Also right for a test's clock: the wait ends when the test wakes the timer.
        cv_.wait_until(lock, Clock::now() + (planned - flush_clock_now()), woken);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // Everything below is guarded by mutex_.
  std::vector<BufferedHandler*> handlers_;
  std::vector<BufferedHandler*> pass_handlers_;  // the timer thread's copy during a pass
  std::vector<BufferedHandler*> held_for_fork_;
  int users_ = 0;  // passes and flushes under way: registered handlers may not go away meanwhile
  pid_t thread_pid_ = 0;  // the process whose timer thread runs (none yet in a forked child)
  TimePoint next_check_ = TimePoint::max();
  std::uint64_t requested_ = 0;  // passes asked for by tests
  std::uint64_t served_ = 0;     // the last request a finished pass began after
};

}  // namespace

void flush_all_handlers() { FlushTimer::instance().flush_all(); }

void set_flush_clock(FlushClock clock) { g_flush_clock.store(clock); }

std::chrono::steady_clock::time_point flush_clock_now() {
  FlushClock clock = g_flush_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : Clock::now();
}

bool run_flush_timer_pass() { return FlushTimer::instance().run_pass(); }

namespace detail {

void register_buffered_handler(BufferedHandler* handler) { FlushTimer::instance().add(handler); }
void unregister_buffered_handler(BufferedHandler* handler) { FlushTimer::instance().remove(handler); }
void note_lines_buffered(std::chrono::steady_clock::time_point since) { FlushTimer::instance().note(since); }
bool buffering_ended() noexcept { return g_buffering_ended.load(std::memory_order_relaxed); }

std::int64_t to_flush_ticks(std::chrono::steady_clock::time_point time) noexcept {
  // 0 means "nothing buffered": a clock that reads 0 is moved by one tick.
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

std::chrono::steady_clock::time_point from_flush_ticks(std::int64_t ticks) noexcept {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ticks)));
}

}  // namespace detail

}  // namespace quarn::log
