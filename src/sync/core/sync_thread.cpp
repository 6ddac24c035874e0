/*
 * Implements named worker threads whose waits are bounded and whose escaped exceptions are posted
 * as notifications. The constructor wraps each target so that the new thread can record its name
 * before the work begins, and the static helpers combine start and join to run functions against a
 * timeout. A timeout ends only the waiting; the work itself goes on.
 */
#include "sync/core/sync_thread.h"

#include "conf/configuration.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "util/notification_center.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace quarn {
namespace {

bool process_sampler_enabled() {
  try {
    return Configuration::get_shared_instance().get_bool("profiler.cpu.process_sampler.enabled");
  } catch (const std::exception&) {
    return false;  // a store without the key: the sampler is off
  }
}

// The wrapper runs on the new thread, which is what lets the mapper file the name under the right
// thread id. The setting is read at each thread start, so a change affects only threads started
// later.
Thread::Target with_name_stored(Thread::Target target) {
  return [target = std::move(target)]() mutable {
    if (process_sampler_enabled()) ThreadNameIDMapper::get_shared_instance().store_current_thread_name(current_thread_name());
    target();
  };
}

}  // namespace

std::string UnhandledExceptionInThreadNotification::to_string() const {
  return fmt::format("{}(thread_name {}, exc_info ({}, {}, {:?}))", class_name, thread_name_, exc_info_.type_name,
                     exception_debug_form(exc_info_), exc_info_.traceback);
}

SyncThread::SyncThread(Target target, std::string name, bool daemon)
    : Thread(with_name_stored(std::move(target)), std::move(name), daemon, &SyncThread::post_unhandled_exception) {}

void SyncThread::join(std::optional<Seconds> timeout) {
  // Only an absent timeout falls back to the setting; an explicit zero is kept and merely checks
  // the thread.
  Seconds bound = timeout ? *timeout : Seconds(Configuration::get_shared_instance().get_double("client.thread_wait_timeout"));
  if (!wait_for_end(bound))
    QLOG_WARNING("Took too long waiting for thread '{:>}' to finish (timeout = {:>})", name(), bound.count());
}

void SyncThread::post_unhandled_exception(const std::string& thread_name, const ExcInfo& exc_info) {
  NotificationCenter::get_shared_instance().notify(UnhandledExceptionInThreadNotification(thread_name, exc_info));
}

// The function may outlive this call, so it must own or share whatever it uses. An exception in it
// also ends the thread, so true means ended, not succeeded.
bool SyncThread::invoke_function_with_timeout(std::function<void()> function, Seconds timeout,
                                              std::string thread_name) {
  SyncThread thread(std::move(function), std::move(thread_name));
  thread.start();
  thread.join(timeout);
  return !thread.is_alive();
}

bool SyncThread::invoke_functions_with_timeout(std::vector<SyncThreadFunction> functions, Seconds timeout) {
  using WallClock = std::chrono::system_clock;
  auto deadline = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(timeout);
  std::vector<std::unique_ptr<SyncThread>> threads;
  // Every thread is started before the first join, so the functions run side by side and share the
  // one timeout.
  for (auto& record : functions) {
    threads.push_back(std::make_unique<SyncThread>(std::move(record.function), std::move(record.name)));
    threads.back()->start();
  }
  bool all_ended = true;
  for (auto& thread : threads) {
    // With a timeout of 10 seconds, 4 seconds spent on earlier joins leave 6, and a passed
    // deadline leaves 0. The timeout must not be negative, since std::clamp needs its lower bound
    // not to exceed the upper.
    Seconds left = std::clamp(Seconds(deadline - WallClock::now()), Seconds(0), timeout);
    thread->join(left);
    all_ended = all_ended && !thread->is_alive();
  }
  return all_ended;
}

std::shared_ptr<SyncThread> SyncThread::invoke_function_on_worker_thread(std::function<void()> function,
                                                                         std::string thread_name, bool is_daemon) {
  auto thread = std::make_shared<SyncThread>(std::move(function), std::move(thread_name), is_daemon);
  thread->start();
  return thread;
}

std::map<pid_t, std::string> ThreadNameIDMapper::thread_names_by_ids() const {
  std::lock_guard lock(mutex_);
  return thread_names_by_ids_;
}

void ThreadNameIDMapper::store_current_thread_name(std::string thread_name) {
  std::lock_guard lock(mutex_);
  // Assignment replaces an older entry, which matters because the system reuses thread ids.
  // Entries of ended threads stay until then.
  thread_names_by_ids_[current_native_thread_id()] = std::move(thread_name);
}

}  // namespace quarn
