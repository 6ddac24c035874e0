// A named thread of the program: the base of SyncThread and the thread of the library's timers
// and promises.
//
// A Thread runs its target once, on a new system thread registered under its name
// (desktop_utils/thread_utils). Nothing escapes the thread: an exception that leaves the target
// is handed to the thread's exception reporter (the default logs it at ERROR). Waiting for the
// end is always bounded.
//
// Lifetime: the target and the thread's bookkeeping are held by a shared state that the running
// thread keeps alive, so a Thread object may be destroyed while its thread still runs (the system
// thread is then detached). A daemon thread is detached at start and does not hold up an orderly
// exit; non-daemon threads are waited for, bounded, by `join_non_daemon_threads`. The target runs
// and is destroyed before the thread counts as ended, so that whoever waited for the end may
// release what the target used.
//
// Threads: any thread may call any operation; `wait_for_end` from several threads at once is
// fine. `mutex_` guards the system thread handle; the shared state has its own mutex.
#pragma once

#include "desktop_utils/exc_info.h"
#include "desktop_utils/seconds.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quarn {

class Thread {
 public:
  using Target = std::function<void()>;
  // Called on the failing thread with the thread's name and the exception that left the target.
  using ExceptionReporter = std::function<void(const std::string& thread_name, const ExcInfo& exc_info)>;

  // An empty name gives "Thread-<n>" (n counts the program's unnamed threads from 1). The name
  // "MainThread" belongs to the main thread alone and is refused.
  explicit Thread(Target target, std::string name = {}, bool daemon = false, ExceptionReporter reporter = {});
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the thread; a thread starts at most once (a second call raises std::runtime_error).
  // When the system refuses a new thread, raises std::system_error and the thread counts as ended.
  void start();

  // Waits at most `timeout` for the thread to end (less while the calling thread is inside a
  // `JoinDeadline`: never past its deadline); returns whether it has ended. Raises
  // std::runtime_error before start and on the thread itself.
  bool wait_for_end(Seconds timeout);

  bool is_alive() const;
  bool is_started() const;
  const std::string& name() const;
  bool is_daemon() const;
  // The operating system's id of the running thread; no value before it runs.
  std::optional<pid_t> native_id() const;

  // Waits, against one deadline, for every running non-daemon thread except the caller to end;
  // returns whether all ended. Called once the program stops in order.
  static bool join_non_daemon_threads(Seconds timeout);

  // The default reporter: logs "Exception in thread {}" at ERROR with the exception and its stack.
  static void log_unhandled_exception(const std::string& thread_name, const ExcInfo& exc_info);

 private:
  struct State;
  static void body(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::mutex mutex_;  // guards handle_
  std::thread handle_;
};

// One deadline for every wait for a thread's end that the calling thread makes while the scope
// lives: a stop that joins many threads, one after another, stays bounded as a whole. Scopes nest;
// an inner scope cannot extend an outer one's deadline. The deadline is the calling thread's own
// (thread-local), so threads joined by other threads are not affected.
class JoinDeadline {
 public:
  explicit JoinDeadline(Seconds budget);
  ~JoinDeadline();
  JoinDeadline(const JoinDeadline&) = delete;
  JoinDeadline& operator=(const JoinDeadline&) = delete;

  // The time left before the calling thread's deadline, never below 0; none outside any scope.
  static std::optional<Seconds> remaining();

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

}  // namespace quarn
