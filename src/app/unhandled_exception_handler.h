// The one place where every failure that escapes a thread, the main thread or a callback ends: the
// unhandled-exception handler reports the first failure once, lets the registered clean-ups run
// for a bounded time on its own thread "HaltSync", decides whether the failure is a fault of the
// application (crash report, exit code -1, seen as 255) or a known problem of the user's system
// (an explanation, exit code 0), and hands the decision to the termination callback.
//
//   UnhandledExceptionHandler::init_shared_instance();          // first thing in main
//   handler.add_cleanup_handler([] { flush_state(); });          // runs only when a failure is handled
//   handler.set_termination_callback(...);                       // once the application object is built
//
//   auto on_click = catch_exceptions<1>([](int row) { open_row(row); });   // for toolkit callbacks
//
// Who reports: every SyncThread posts UnhandledExceptionInThreadNotification, to which the handler
// subscribes; the process-wide std::set_terminate hook catches what escapes the main thread (main
// also hands what it catches to `report_current_exception`); `catch_exceptions` reports what
// escapes a guarded callback.
//
// The decision rests on crash fingerprints: patterns over an exception and its chain of inner
// exceptions (`std::nested_exception`, outermost first). Their texts are templates, translated
// first and filled in afterwards.
//
// Threads: any thread may report. `unhandled_exception_lock_` is only ever tried, never waited
// for, so concurrent failures on other threads return at once: one report, one set of clean-ups,
// one exit. `mutex_` guards the clean-up list, the callback and the collector, and is never held
// while any of them runs. The clean-ups run on "HaltSync" while the reporting thread waits for it
// at most `client.thread_wait_timeout` seconds; a clean-up must therefore not post notifications
// nor wait for the reporting thread.
#pragma once

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_utils/event.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/singleton.h"
#include "util/app_metric_sink.h"
#include "util/notification_center.h"

namespace quarn {

class SyncThread;
class UnhandledExceptionInThreadNotification;

// One entry of a fingerprint: an exception's class name (without namespaces, compared exactly),
// attributes it must have with exactly these values, and the attribute whose value is added to the
// explanation. The attributes of an exception are "message" and "Message", both its what().
struct ExceptionPattern {
  std::string class_name;
  std::map<std::string, std::string> expected_attribute_values_pairs;
  std::optional<std::string> attribute_to_display;
};

// A known system issue: `id` goes to the log; `message` and `title` are templates whose "{}" (or
// "{0}") is the application's name.
struct CrashFingerprint {
  std::string id;
  std::vector<ExceptionPattern> pattern;  // outermost exception first
  std::string message;
  std::string title;
};

struct KnownSystemIssue {
  std::string id;
  std::string message;
  std::string title;
  friend bool operator==(const KnownSystemIssue&, const KnownSystemIssue&) = default;
};

// The exception followed by its chain of inner exceptions (each std::nested_exception's nested
// exception, until there is none); empty for no exception.
std::vector<std::exception_ptr> all_exceptions(const std::exception_ptr& exception);

// The fingerprints, in the order they are tried.
const std::vector<CrashFingerprint>& crash_fingerprints();

// The first fingerprint whose pattern matches the exception chain pair by pair, padded to the
// longer of the two (so the chain must have exactly the pattern's length): its id, its message
// (followed by "\n\n" and the last non-empty displayed attribute, when there is one) and its title,
// translated and filled with `client.app_name`.
std::optional<KnownSystemIssue> find_known_system_issue(
    const std::exception_ptr& exception, const std::vector<CrashFingerprint>& fingerprints = crash_fingerprints());

// A short hash (40 hexadecimal digits) that identifies an exception's kind and place: its class,
// the (file, line) of every frame of its stack, and the class and message of each inner exception.
// Its own message is left out, so the same failure at the same place hashes alike on every machine.
std::string exception_hash(const ExcInfo& exc_info);

class UnhandledExceptionHandler final : public Singleton<UnhandledExceptionHandler> {
 public:
  using TerminationCallback =
      std::function<void(std::string_view shutdown_action, const std::string& title, const std::string& message)>;

  // Installs the std::set_terminate hook, starts "HaltSync" and subscribes to
  // UnhandledExceptionInThreadNotification under the label "UnhandledExceptionHandler".
  UnhandledExceptionHandler();
  ~UnhandledExceptionHandler();

  // A clean-up that runs, in the order added, only when a failure is handled.
  void add_cleanup_handler(std::function<void()> callback);
  // Returns a token that clears this callback, and no later one, through clear_termination_callback
  // (its owner going away before the process ends).
  std::uint64_t set_termination_callback(TerminationCallback callback);
  void clear_termination_callback(std::uint64_t token);
  void set_metrics_collector(std::shared_ptr<AppMetricSink> collector);

  // Reports the failure and ends the process through the termination callback (or with -1 without
  // one). Returns only when another report is already under way, or when the callback returned
  // without ending the process.
  void report_exception_and_shutdown(const UnhandledExceptionInThreadNotification& notification);
  // The same for the exception being handled (inside a catch block), on the calling thread.
  void report_current_exception();

 private:
  [[noreturn]] static void terminate_hook();
  void run_cleanups();
  void report(const std::string& thread_name, const ExcInfo& exc_info);

  std::mutex unhandled_exception_lock_;  // only ever tried
  std::mutex mutex_;                     // guards the three below
  std::vector<std::function<void()>> cleanup_callbacks_;
  TerminationCallback termination_callback_;
  std::uint64_t termination_callback_token_ = 0;
  std::shared_ptr<AppMetricSink> metrics_collector_;
  std::shared_ptr<Event> cleanup_thread_start_event_;
  std::unique_ptr<SyncThread> cleanup_thread_;
  Subscription subscription_;
};

namespace catch_exceptions_detail {
void report_escaped_exception();
}  // namespace catch_exceptions_detail

// The guard of a callback entered from a toolkit's run loop or the operating system: it takes
// exactly `N` arguments (0 to 5; any other number fails to compile), returns the callback's result,
// and when an exception escapes, reports it to the handler (when one exists; else it is logged) and
// returns nothing (a default result).
template <std::size_t N, typename Callback>
auto catch_exceptions(Callback callback) {
  static_assert(N <= 5, "Catch exceptions does not currently support more than 5 arguments");
  return [callback = std::move(callback)](auto&&... args) mutable {
    static_assert(sizeof...(args) == N, "a guarded callback takes exactly its declared number of arguments");
    using Result = decltype(callback(std::forward<decltype(args)>(args)...));
    try {
      return callback(std::forward<decltype(args)>(args)...);
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread unwinds through
    } catch (...) {
      catch_exceptions_detail::report_escaped_exception();
      if constexpr (!std::is_void_v<Result>) return Result{};
    }
  };
}

}  // namespace quarn
