#include "desktop_utils/thread.h"

#include "desktop_utils/errors.h"
#include "desktop_utils/log/log.h"
#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/thread_utils.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <stdexcept>

namespace quarn {

struct Thread::State {
  std::string name;
  bool daemon = false;
  Target target;  // read and released by the running thread only, after start
  ExceptionReporter reporter;
  std::atomic<pid_t> native_id{0};
  std::atomic<std::thread::id> id{};

  std::mutex mutex;  // guards started and ended
  std::condition_variable ended_changed;
  bool started = false;
  bool ended = false;
};

namespace {

std::string default_thread_name() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("Thread-{}", ++counter);
}

// The running non-daemon threads, for the orderly exit. Never destroyed.
struct NonDaemonThreads {
  std::mutex mutex;  // guards running
  std::condition_variable changed;
  std::multiset<std::thread::id> running;
};

NonDaemonThreads& non_daemon_threads() {
  static NonDaemonThreads* threads = new NonDaemonThreads;
  return *threads;
}

}  // namespace

Thread::Thread(Target target, std::string name, bool daemon, ExceptionReporter reporter)
    : state_(std::make_shared<State>()) {
  quarn_verify<ValueError>().not_equal(std::string_view(kMainThreadName), std::string_view(name),
                                     "Only the main thread may bear this name.");
  state_->name = name.empty() ? default_thread_name() : std::move(name);
  state_->daemon = daemon;
  state_->target = std::move(target);
  state_->reporter = reporter ? std::move(reporter) : ExceptionReporter(&Thread::log_unhandled_exception);
}

Thread::~Thread() {
  std::lock_guard lock(mutex_);
  if (!handle_.joinable()) return;
  bool ended;
  {
    std::lock_guard state_lock(state_->mutex);
    ended = state_->ended;
  }
  if (ended && handle_.get_id() != std::this_thread::get_id())
    handle_.join();
  else
    handle_.detach();
}

void Thread::start() {
  {
    std::lock_guard state_lock(state_->mutex);
    if (state_->started) throw std::runtime_error("threads can only be started once");
    state_->started = true;
  }
  std::lock_guard lock(mutex_);
  try {
    if (!state_->daemon) {
      // Counted before the thread runs its end, so that an orderly exit cannot miss it.
      std::lock_guard running_lock(non_daemon_threads().mutex);
      handle_ = std::thread(&Thread::body, state_);
      non_daemon_threads().running.insert(handle_.get_id());
    } else {
      handle_ = std::thread(&Thread::body, state_);
      handle_.detach();
    }
  } catch (...) {
    // The system refused a thread (its limit reached): nothing runs, so nothing is alive.
    std::lock_guard state_lock(state_->mutex);
    state_->ended = true;
    state_->ended_changed.notify_all();
    throw;
  }
}

void Thread::body(std::shared_ptr<State> state) {
  // Runs last, on every way out: the thread no longer holds up an orderly exit, then counts as ended.
  struct EndMarker {
    State& state;
    ~EndMarker() {
      if (!state.daemon) {
        auto& threads = non_daemon_threads();
        std::lock_guard running_lock(threads.mutex);
        auto found = threads.running.find(std::this_thread::get_id());
        if (found != threads.running.end()) threads.running.erase(found);
        threads.changed.notify_all();
      }
      std::lock_guard lock(state.mutex);
      state.ended = true;
      state.ended_changed.notify_all();
    }
  } end_marker{*state};

  state->id.store(std::this_thread::get_id());
  // The ids first: whoever sees the thread registered under its name can also read its ids.
  state->native_id.store(current_native_thread_id());
  ThreadRegistration registration(state->name);
  Target target = std::move(state->target);
  state->target = nullptr;
  try {
    target();
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread unwinds to its end
  } catch (...) {
    ExcInfo exc_info = current_exc_info();
    target = nullptr;
    try {
      state->reporter(state->name, exc_info);
    } catch (...) {
      QLOG_CRITICAL("Reporting the exception of thread {} failed: {}", state->name,
                    exception_debug_form(current_exc_info()));
    }
  }
}

bool Thread::wait_for_end(Seconds timeout) {
  if (const auto left = JoinDeadline::remaining()) timeout = std::min(timeout, *left);
  {
    std::unique_lock state_lock(state_->mutex);
    if (!state_->started) throw std::runtime_error("cannot join thread before it is started");
    // An ended thread is never the caller, even when the caller's id is the one it had: a detached
    // thread's id goes to the next thread the system makes.
    if (!state_->ended && state_->id.load() == std::this_thread::get_id())
      throw std::runtime_error("cannot join current thread");
    if (!state_->ended_changed.wait_for(state_lock, wait_span(timeout), [this] { return state_->ended; }))
      return false;
  }
  std::lock_guard lock(mutex_);
  if (handle_.joinable()) handle_.join();  // the thread is past its last step
  return true;
}

bool Thread::is_alive() const {
  std::lock_guard state_lock(state_->mutex);
  return state_->started && !state_->ended;
}

bool Thread::is_started() const {
  std::lock_guard state_lock(state_->mutex);
  return state_->started;
}

const std::string& Thread::name() const { return state_->name; }

bool Thread::is_daemon() const { return state_->daemon; }

std::optional<pid_t> Thread::native_id() const {
  pid_t id = state_->native_id.load();
  if (id == 0) return std::nullopt;
  return id;
}

bool Thread::join_non_daemon_threads(Seconds timeout) {
  auto& threads = non_daemon_threads();
  auto self = std::this_thread::get_id();
  std::unique_lock lock(threads.mutex);
  return threads.changed.wait_for(lock, wait_span(timeout), [&] {
    return threads.running.empty() || (threads.running.size() == threads.running.count(self));
  });
}

void Thread::log_unhandled_exception(const std::string& thread_name, const ExcInfo& exc_info) {
  QLOG_ERROR("Exception in thread {}: {}\n{}", thread_name, exception_debug_form(exc_info), exc_info.traceback);
}

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> join_deadline;
}  // namespace

JoinDeadline::JoinDeadline(Seconds budget) : previous_(join_deadline) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(budget, Seconds(0)));
  join_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

JoinDeadline::~JoinDeadline() { join_deadline = previous_; }

std::optional<Seconds> JoinDeadline::remaining() {
  if (!join_deadline) return std::nullopt;
  return std::max(Seconds(*join_deadline - std::chrono::steady_clock::now()), Seconds(0));
}

}  // namespace quarn
