/*
 * Turns an unhandled failure into one report and then the end of the process. Failures come in
 * through a thread's notification, through `report_current_exception` or through the
 * std::terminate hook, and meet in `report`, which drops a failure that arrives while another is
 * being handled. `report` builds the text, compares the exception chain with the known
 * fingerprints, wakes the waiting "HaltSync" thread for the clean-ups and calls the termination
 * callback. With no callback, or one that throws, it exits at once. A failure while building the
 * text or cleaning up is logged and does not stop the termination.
 */
#include "app/unhandled_exception_handler.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "app/shutdown_action.h"
#include "app/sync_app_terminator.h"
#include "conf/configuration.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/nested_exception.h"
#include "desktop_utils/log/flush_timer.h"
#include "desktop_utils/string_utils.h"
#include "desktop_utils/thread_utils.h"
#include "desktop_utils/type_name.h"
#include "log/log.h"
#include "remote_logging/metrics_models.h"
#include "sync/core/sync_thread.h"
#include "util/localization_utils.h"

namespace quarn {
namespace {

constexpr double kDefaultThreadWaitTimeout = 5.0;

ExcInfo described(const std::exception_ptr& exception) {
  ExcInfo info = exc_info_of(exception);
  info.type_name = thrown_type_name(std::move(info.type_name));
  return info;
}

// Fingerprints name classes without their namespace, so std::bad_alloc is compared as `bad_alloc`.
std::string class_name_of(const std::exception_ptr& exception) {
  return unqualified_name(described(exception).type_name);
}

// Rethrowing is the portable way to reach the object behind an exception_ptr. Both spellings of
// the name give `what()`; another name, or a thrown object not derived from std::exception, gives
// nothing. The pointer must not be null, which holds for the links `all_exceptions` collects.
std::optional<std::string> attribute_of(const std::exception_ptr& exception, const std::string& name) {
  if (name != "message" && name != "Message") return std::nullopt;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::nullopt;
  }
}

// The failure being reported may be that of the configuration itself, so a fixed name stands in
// when it cannot be read.
std::string app_name() {
  try {
    return Configuration::get_shared_instance().get_string("client.app_name");
  } catch (...) {
    return "Quarn Sync";
  }
}

// The template translated, then filled with the application's name.
std::string user_text(const std::string& templ) {
  // Translation comes first because the template with its placeholder is what `L` is given. One
  // argument is passed, so a template may use `{}` once or `{0}` repeatedly; a second `{}` or a
  // mix of both makes fmt throw, and the text is then shown unfilled.
  const std::string translated = L(templ);
  try {
    return fmt::format(fmt::runtime(translated), app_name());
  } catch (const fmt::format_error&) {
    return translated;  // a translation with broken placeholders still says something
  }
}

// "Type: message", "Type" or "message".
std::string one_line_description(const ExcInfo& info) {
  std::string text;
  if (!info.type_name.empty() && !info.message.empty()) {
    text = fmt::format("{}: {}", info.type_name, info.message);
  } else {
    text = info.type_name.empty() ? info.message : info.type_name;
  }
  return std::string(strip(text));
}

// Falls back to 5 seconds, so a process whose configuration is unreadable still gets a bounded
// wait.
double thread_wait_timeout() {
  try {
    return Configuration::get_shared_instance().get_double("client.thread_wait_timeout");
  } catch (...) {
    return kDefaultThreadWaitTimeout;
  }
}

// Logs a failure of the handling itself; a failure of the logging is ignored.
void log_swallowed(const std::exception_ptr& failure) {
  try {
    QLOG_OPT(::quarn::log::Level::FATAL, {.exception = failure},
             "swallowing exception raised during unhandled exception handling");
  } catch (...) {
  }
}

// `_exit` runs no atexit handlers or static destructors, which could hang or fail in a process
// that is already broken. It does not flush stdio either, so the log handlers and both streams are
// flushed by hand first.
[[noreturn]] void exit_at_once(int exit_code) {
  try {
    log::flush_all_handlers();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exit_code);
}

std::atomic<UnhandledExceptionHandler*> g_hook_handler{nullptr};  // the handler whose terminate hook is installed

}  // namespace

// The outermost exception comes first: A with B nested in it gives {A, B}. A null pointer gives an
// empty chain.
std::vector<std::exception_ptr> all_exceptions(const std::exception_ptr& exception) {
  std::vector<std::exception_ptr> chain;
  // Bounded: a chain that loops (an exception nested in itself) must not hang the report.
  for (std::exception_ptr e = exception; e && chain.size() < 64; e = nested_exception_of(e)) chain.push_back(e);
  return chain;
}

const std::vector<CrashFingerprint>& crash_fingerprints() {
  // Each pattern lists the whole chain from the outermost exception inwards, and the first
  // fingerprint that matches wins. The two corrupt-configuration entries cannot both match, as one
  // needs a chain of four and the other a chain of three.
  static const std::vector<CrashFingerprint> fingerprints = [] {
    const std::string corrupt_message = "Contact your system administrator for help. Additional information:";
    const std::string corrupt_title = "{} must quit as your system appears to have a corrupt .NET framework.";
    const std::string admin_title = "{} must quit due to a misconfiguration by your system administrator.";
    const ExceptionPattern configuration_error{"ConfigurationErrorsException", {}, std::nullopt};
    // The third field names the attribute shown to the user: this exception's own message is
    // appended after "Additional information:".
    const ExceptionPattern access_failure{"UnauthorizedAccessException", {}, "Message"};
    return std::vector<CrashFingerprint>{
        {"dotnet_configuration_corrupt_a",
         {{"TypeInitializationException", {}, std::nullopt}, configuration_error, configuration_error, access_failure},
         corrupt_message,
         corrupt_title},
        {"dotnet_configuration_corrupt_b",
         {configuration_error, configuration_error, access_failure},
         corrupt_message,
         corrupt_title},
        // The C++ runtime's out-of-memory failure.
        {"out_of_memory_error",
         {{"bad_alloc", {}, std::nullopt}},
         "The {0} process does not have sufficient memory to run on your operating system.Try closing unused "
         "applications to free up memory and restart {0}.",
         "{} must quit as your system has run out of memory."},
        {"misconfigured_admin_sync_root_folder_locations",
         {{"TypeError", {{"message", "SyncRootFolder admin configured registry entry is corrupt"}}, std::nullopt}},
         "The registry key defining the Sync Root Folder location must be a single null terminated string. Contact "
         "your system administrator for help.",
         admin_title},
        {"misconfigured_admin_configured_sync_root_path_from_system",
         {{"SyncRootFolderParsingException", {}, std::nullopt}},
         "The administrator configured Sync Root Folder location path inside the {} application plist is not "
         "well-formed xml.",
         admin_title},
    };
  }();
  return fingerprints;
}

std::optional<KnownSystemIssue> find_known_system_issue(const std::exception_ptr& exception,
                                                        const std::vector<CrashFingerprint>& fingerprints) {
  const std::vector<std::exception_ptr> chain = all_exceptions(exception);
  for (const CrashFingerprint& fingerprint : fingerprints) {
    // The lengths must be equal, so a bad_alloc nested in another exception is a chain of two and
    // does not match the out-of-memory pattern of one. No built-in pattern is empty, hence a null
    // exception matches none of them.
    if (chain.size() != fingerprint.pattern.size()) continue;
    bool matches = true;
    std::string extra_message;
    for (std::size_t i = 0; i < chain.size() && matches; ++i) {
      const ExceptionPattern& pattern = fingerprint.pattern[i];
      matches = class_name_of(chain[i]) == pattern.class_name;
      for (const auto& [name, expected] : pattern.expected_attribute_values_pairs) {
        // An attribute that cannot be read compares unequal to the expected text, so it counts as
        // a mismatch.
        matches = matches && attribute_of(chain[i], name) == expected;
      }
      if (matches && pattern.attribute_to_display) {
        const std::string shown = attribute_of(chain[i], *pattern.attribute_to_display).value_or("");
        // When several links have something to display, the innermost text that is not empty is
        // kept.
        if (!shown.empty()) extra_message = shown;
      }
    }
    if (!matches) continue;
    std::string message = user_text(fingerprint.message);
    if (!extra_message.empty()) message += "\n\n" + extra_message;
    return KnownSystemIssue{fingerprint.id, std::move(message), user_text(fingerprint.title)};
  }
  return std::nullopt;
}

std::string exception_hash(const ExcInfo& exc_info) {
  MetricException exception = metric_exception_of(exc_info.exception);
  // Replaces the class name with the unqualified one, the same form the fingerprints are compared
  // in, before the hash is taken.
  exception.class_name = unqualified_name(thrown_type_name(exc_info.type_name));
  return MetricAggregator::exception_hash(exception, frames_from_traceback(exc_info.traceback));
}

UnhandledExceptionHandler::UnhandledExceptionHandler()
    : cleanup_thread_start_event_(std::make_shared<Event>()) {
  // The hook finds its handler through this pointer, so the handler built last receives the
  // std::terminate reports.
  g_hook_handler = this;
  std::set_terminate(&UnhandledExceptionHandler::terminate_hook);
  // The clean-up thread is started now and waits on the event, so a crash needs no new thread in a
  // process that may be out of memory. The thread shares ownership of the event it waits on.
  auto start = cleanup_thread_start_event_;
  cleanup_thread_ = std::make_unique<SyncThread>(
      [this, start] {
        start->wait();
        run_cleanups();
      },
      "HaltSync", true);
  cleanup_thread_->start();
  subscription_ = NotificationCenter::get_shared_instance().subscribe<UnhandledExceptionInThreadNotification>(
      "UnhandledExceptionHandler",
      [this](const UnhandledExceptionInThreadNotification& notification) { report_exception_and_shutdown(notification); });
}

UnhandledExceptionHandler::~UnhandledExceptionHandler() {
  // Tests only: the handler lives for the whole process otherwise.
  try {
    NotificationCenter::get_shared_instance().unsubscribe("UnhandledExceptionHandler", subscription_);
  } catch (...) {
  }
  // Clears the pointer only if it still names this handler, so a handler built later keeps its
  // reports. The local copy is needed because a failed exchange writes the current value into it.
  // The hook stays installed and, finding no handler, goes straight to the exit.
  UnhandledExceptionHandler* self = this;
  g_hook_handler.compare_exchange_strong(self, nullptr);
  // "HaltSync" ends when its event is set; its clean-ups are gone by then.
  {
    std::lock_guard lock(mutex_);
    cleanup_callbacks_.clear();
  }
  cleanup_thread_start_event_->set();
  cleanup_thread_->wait_for_end(Seconds(thread_wait_timeout()));
}

void UnhandledExceptionHandler::add_cleanup_handler(std::function<void()> callback) {
  // Callbacks run in the order they were added. One added after the clean-up thread has copied the
  // list is not run.
  std::lock_guard lock(mutex_);
  cleanup_callbacks_.push_back(std::move(callback));
}

std::uint64_t UnhandledExceptionHandler::set_termination_callback(TerminationCallback callback) {
  std::lock_guard lock(mutex_);
  termination_callback_ = std::move(callback);
  return ++termination_callback_token_;
}

void UnhandledExceptionHandler::clear_termination_callback(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  // A stale owner cannot remove its successor's callback: if A got token 7 and B then set its own
  // and got 8, A's call with 7 changes nothing.
  if (token == termination_callback_token_) termination_callback_ = nullptr;
}

void UnhandledExceptionHandler::set_metrics_collector(std::shared_ptr<AppMetricSink> collector) {
  std::lock_guard lock(mutex_);
  metrics_collector_ = std::move(collector);
}

void UnhandledExceptionHandler::run_cleanups() {
  std::vector<std::function<void()>> callbacks;
  {
    // The callbacks run from a copy without the lock, so one of them may call back into this
    // handler without a deadlock. Each has its own try block, so a failing one does not stop the
    // rest.
    std::lock_guard lock(mutex_);
    callbacks = cleanup_callbacks_;
  }
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      log_swallowed(std::current_exception());
    }
  }
}

void UnhandledExceptionHandler::report_exception_and_shutdown(const UnhandledExceptionInThreadNotification& notification) {
  report(notification.thread_name(), notification.exc_info());
}

// To be called while an exception is being handled, since it reads the current one.
void UnhandledExceptionHandler::report_current_exception() { report(current_thread_name(), current_exc_info()); }

void UnhandledExceptionHandler::terminate_hook() {
  ExcInfo info;
  try {
    // std::terminate is also called without an exception, for instance when a joinable std::thread
    // is destroyed; the fixed message then stands in for the missing details.
    if (std::current_exception()) {
      info = current_exc_info();
    } else {
      info.message = "unhandled_exception_handler._sys_excepthook - std::terminate called without an active exception";
    }
    // Comes back only when the termination callback has returned or another report is under way;
    // in the other cases `report` ends the process itself with -1.
    if (UnhandledExceptionHandler* handler = g_hook_handler.load()) handler->report(current_thread_name(), info);
  } catch (...) {
  }
  // A hook of std::terminate must not return.
  exit_at_once(ShutdownAction::exit_code(ShutdownAction::PROMPT_TO_UPLOAD_LOGS));
}

void UnhandledExceptionHandler::report(const std::string& thread_name, const ExcInfo& reported) {
  std::unique_lock report_lock(unhandled_exception_lock_, std::defer_lock);
  try {
    // Tries the lock instead of waiting: a clean-up that fails while the first report waits for it
    // would otherwise wait for that report in turn.
    if (!report_lock.try_lock()) return;  // only the first failure is reported
  } catch (...) {
    exit_at_once(-1);
  }
  // Declared outside the try block, so whatever was built before a failure still reaches the
  // termination callback.
  std::string title;
  std::string text;
  bool system_issue = false;
  try {
    ExcInfo exc_info = reported;
    exc_info.type_name = thrown_type_name(std::move(exc_info.type_name));
    const std::string hash = exception_hash(exc_info);
    title = one_line_description(exc_info);
    text = exc_info.traceback.empty()
               ? title
               : fmt::format("Traceback (most recent call last):\n{}\n{}", exc_info.traceback, title);
    text += fmt::format("\nException Hash: {}", hash);
    if (!thread_name.empty()) text = fmt::format("Unhandled exception in thread {}.\n{}", thread_name, text);
    const std::vector<std::exception_ptr> chain = all_exceptions(exc_info.exception);
    if (chain.size() > 1) {
      text += "\n----- InnerExceptions -----\n";
      // Level 0 is the reported exception, already in the text above. A chain of A, B and C
      // therefore lists B as level 1 and C as level 2.
      for (std::size_t level = 1; level < chain.size(); ++level) {
        const ExcInfo inner = described(chain[level]);
        // An inner exception carries no stack of its own.
        text += fmt::format("-- Level {} exception--:\n {}: {}\n{}\n", level, inner.type_name, inner.message, "");
      }
    }
    if (auto issue = find_known_system_issue(exc_info.exception)) {
      QLOG_WARNING("Unhandled exception turned into system issue {:>}: exception_text: {}", issue->id, text);
      // The technical text has gone to the log; from here on the user is shown only the
      // explanation. The flag also picks the shutdown action and keeps the crash metric from being
      // sent.
      text = issue->message;
      title = issue->title;
      system_issue = true;
    } else {
      QLOG(::quarn::log::Level::FATAL, "Unhandled exception\n{}", text);
    }
    // The clean-ups run on "HaltSync", not here, so one that hangs costs at most the timeout and
    // the termination goes on without it.
    cleanup_thread_start_event_->set();
    if (!cleanup_thread_->wait_for_end(Seconds(thread_wait_timeout()))) {
      QLOG_ERROR("Sync framework taking too long to shut down. Forcibly terminating...");
    }
  } catch (...) {
    log_swallowed(std::current_exception());
  }

  bool terminated_through_callback = false;
  try {
    TerminationCallback callback;
    std::shared_ptr<AppMetricSink> collector;
    {
      // Copied under the lock and called after it is released, so the callback may itself set or
      // clear the termination callback.
      std::lock_guard lock(mutex_);
      callback = termination_callback_;
      collector = metrics_collector_;
    }
    const std::string_view action =
        system_issue ? ShutdownAction::EXPLAIN_SYSTEM_ISSUE : ShutdownAction::PROMPT_TO_UPLOAD_LOGS;
    if (!system_issue && collector) {
      // Has its own try block, so a failing metric does not keep the callback from being called.
      try {
        collector->record_app_metric(
            AppMetric{.metric_type = "SYNC_QUIT_DUE_TO_UNHANDLED_EXCEPTION", .module = "unhandled_exception_handler"});
      } catch (...) {
        log_swallowed(std::current_exception());
      }
    }
    if (!callback) {
      QLOG_INFO("Force terminate application with exit code -1");
      // No dialog before the application object exists; a line on the console says why.
      ConsoleShutdownReporter().report_crash(title, {});
      // A parent process sees only the low eight bits of the code, so -1 arrives as 255.
      exit_at_once(-1);
    }
    try {
      callback(action, title, text);
      terminated_through_callback = true;
    } catch (...) {
      // Logging may fail as well; that must not keep the exit below from being reached.
      try {
        QLOG_OPT(::quarn::log::Level::FATAL, {.exception = std::current_exception()},
                 "Failed to terminate via app delegate termination callback. Forcibly exiting.");
      } catch (...) {
      }
    }
  } catch (...) {
    log_swallowed(std::current_exception());
  }
  if (!terminated_through_callback) exit_at_once(-1);
}

namespace catch_exceptions_detail {

void report_escaped_exception() {
  // Without a handler the exception is only logged and the caller goes on. Like
  // `report_current_exception`, this belongs inside a catch block.
  if (UnhandledExceptionHandler::is_inited()) {
    UnhandledExceptionHandler::get_shared_instance().report_current_exception();
  } else {
    QLOG_EXCEPTION("unhandled_exception_handler._catch_exceptions");
  }
}

}  // namespace catch_exceptions_detail

}  // namespace quarn
