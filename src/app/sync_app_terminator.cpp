#include "app/sync_app_terminator.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "db_model/db_integrity_checker.h"
#include "desktop_utils/log/handler.h"
#include "log/log.h"
#include "platform/application_lock.h"

namespace quarn {
namespace {

std::mutex g_reporter_mutex;
std::shared_ptr<ShutdownReporter> g_reporter;  // guarded by g_reporter_mutex; null: the console reporter

std::shared_ptr<ShutdownReporter> current_reporter() {
  std::lock_guard lock(g_reporter_mutex);
  if (!g_reporter) g_reporter = std::make_shared<ConsoleShutdownReporter>();
  return g_reporter;
}

std::atomic<int> g_orderly_exit_code{0};

std::string app_name() {
  try {
    return Configuration::get_shared_instance().get_string("client.app_name");
  } catch (...) {
    return "Quarn Sync";  // a configuration that cannot be read must not stop the report
  }
}

void write_to_stderr(const std::string& text) {
  try {
    log::write_all(log::original_stderr_fd(), text);
  } catch (...) {
  }
}

}  // namespace

void ConsoleShutdownReporter::report_crash(const std::string& title, const std::string& message) {
  std::string text = fmt::format("{} quit unexpectedly", app_name());
  if (!title.empty()) text += ": " + title;
  text += "\n";
  if (!message.empty()) text += message + "\n";
  write_to_stderr(text);
}

void ConsoleShutdownReporter::explain_system_issue(const std::string& title, const std::string& message) {
  write_to_stderr(fmt::format("{}\n{}\n", title, message));
}

void SyncAppTerminator::set_orderly_exit_code(int exit_code) { g_orderly_exit_code = exit_code; }

void SyncAppTerminator::set_reporter(std::shared_ptr<ShutdownReporter> reporter) {
  std::lock_guard lock(g_reporter_mutex);
  g_reporter = std::move(reporter);
}

void SyncAppTerminator::terminate(std::string_view shutdown_action, const std::string& title,
                                  const std::string& message) {
  try {
    if (shutdown_action == ShutdownAction::PROMPT_TO_UPLOAD_LOGS) {
      current_reporter()->report_crash(title, message);
    } else if (shutdown_action == ShutdownAction::EXPLAIN_SYSTEM_ISSUE) {
      current_reporter()->explain_system_issue(title, message);
    }
  } catch (...) {
    // The end of the process is guaranteed whatever the report did.
  }
  try {
    QLOG_INFO("Terminating Sync App Delegate.  Goodbye.");
  } catch (...) {
  }
  terminate_process(shutdown_action);
}

void SyncAppTerminator::terminate_process(std::string_view shutdown_action) {
  const int exit_code = ShutdownAction::exit_code(shutdown_action);
  // An orderly end leaves its databases closed in order, so that the next start need not check them
  // whole; a crash leaves them as they are.
  if (exit_code == 0) {
    try {
      DBIntegrityChecker::close_files_in_order();
    } catch (...) {
    }
  }
  try {
    log::flush_all_handlers();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The single-instance lock ends with the process anyway; an orderly end also removes its file.
  if (exit_code == 0) release_application_file_lock();
  ::_exit(exit_code == 0 ? g_orderly_exit_code.load() : exit_code);
}

}  // namespace quarn
