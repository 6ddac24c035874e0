// SyncThread: the base of every named worker thread of the program.
//
// An exception that escapes a SyncThread's work is never lost: it is posted, on the failing
// thread, as an UnhandledExceptionInThreadNotification, which the application's unhandled-
// exception handler turns into a report and an orderly shutdown. That notification is delivered
// outside the notification center's delivery lock, so the handler may wait for a clean-up thread
// that itself posts notifications. Waiting for a thread to end is always bounded: `join` waits at
// most `client.thread_wait_timeout` seconds unless told otherwise, then warns and returns.
//
// Lifetime and threads: as desktop_utils/thread (the thread keeps its target alive; a SyncThread
// may be destroyed while it runs; non-daemon threads are waited for at orderly exit). A subclass
// that runs its own members passes a target that refers to `this` and must join before it goes
// away. Any thread may call any operation.
#pragma once

#include "desktop_utils/exc_info.h"
#include "desktop_utils/seconds.h"
#include "desktop_utils/singleton.h"
#include "desktop_utils/thread.h"
#include "util/notification.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quarn {

// The report of an exception that escaped a worker thread.
class UnhandledExceptionInThreadNotification : public NotificationType<UnhandledExceptionInThreadNotification> {
 public:
  static constexpr std::string_view class_name = "UnhandledExceptionInThreadNotification";

  UnhandledExceptionInThreadNotification(std::string thread_name, ExcInfo exc_info)
      : thread_name_(std::move(thread_name)), exc_info_(std::move(exc_info)) {}

  const std::string& thread_name() const { return thread_name_; }
  const ExcInfo& exc_info() const { return exc_info_; }

  auto fields() const { return std::tie(thread_name_, exc_info_); }
  // "UnhandledExceptionInThreadNotification(thread_name {}, exc_info ({}))": the name, then the
  // exception's type, its debug form and its stack, joined by ", ".
  std::string to_string() const override;
  // Its handler waits for a clean-up thread that may post: it must not run under the delivery lock.
  bool delivered_outside_notify_lock() const override { return true; }

 private:
  std::string thread_name_;
  ExcInfo exc_info_;
};

// A function and the name of the thread to run it on.
struct SyncThreadFunction {
  std::function<void()> function;
  std::string name;
};

class SyncThread : public Thread {
 public:
  // `name` empty: "Thread-<n>". A daemon thread does not hold up the orderly exit.
  explicit SyncThread(Target target, std::string name = {}, bool daemon = false);

  // Waits for the thread to end, at most `timeout` (no value: setting client.thread_wait_timeout).
  // If it is still alive afterwards, logs a WARNING and returns.
  void join(std::optional<Seconds> timeout = std::nullopt);

  // Runs `function` on a new non-daemon thread, waits at most `timeout` and returns whether it
  // finished in time. A function that did not finish keeps running.
  static bool invoke_function_with_timeout(std::function<void()> function, Seconds timeout,
                                           std::string thread_name = "TimedThread");

  // Starts one thread per function (named by its record), then joins them in order against one
  // shared deadline, start time + timeout on the wall clock; true only when every thread ended in
  // time. A wall clock set back never makes one join wait longer than `timeout`.
  static bool invoke_functions_with_timeout(std::vector<SyncThreadFunction> functions, Seconds timeout);

  // Creates, starts and returns a SyncThread running `function`.
  static std::shared_ptr<SyncThread> invoke_function_on_worker_thread(std::function<void()> function,
                                                                      std::string thread_name = "WorkerThread",
                                                                      bool is_daemon = false);

  // The reporter of every SyncThread: posts UnhandledExceptionInThreadNotification.
  static void post_unhandled_exception(const std::string& thread_name, const ExcInfo& exc_info);
};

// The map from operating-system thread id to thread name that the process-metrics sampler reads;
// every SyncThread stores its name as it starts while the sampler is switched on
// (profiler.cpu.process_sampler.enabled). Created on first use; `mutex_` guards the map.
class ThreadNameIDMapper final : public Singleton<ThreadNameIDMapper> {
 public:
  static constexpr bool explicit_init_required = false;

  // A copy of the map.
  std::map<pid_t, std::string> thread_names_by_ids() const;
  // Maps the calling thread's id to `thread_name`.
  void store_current_thread_name(std::string thread_name);

 private:
  mutable std::mutex mutex_;
  std::map<pid_t, std::string> thread_names_by_ids_;
};

}  // namespace quarn
