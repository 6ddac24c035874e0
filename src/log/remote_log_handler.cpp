/*
 * Forwards each record to the installed telemetry sink, as an exception when it carries one and
 * otherwise as a log line. A per-thread recording scope surrounds the sink calls, and records
 * arriving inside such a scope are dropped, which stops telemetry from feeding itself.
 */
#include "log/remote_log_handler.h"

#include "log/log.h"
#include "log/telemetry_sink.h"

namespace quarn::log {

RemoteLogHandler::RemoteLogHandler() : logger_(get_logger(__FILE__)) {}

void RemoteLogHandler::emit(const LogRecord& record) {
  if (ScopedTelemetryRecording::active_on_this_thread()) return;
  std::shared_ptr<TelemetrySink> sink = telemetry_sink();
  if (!sink) return;
  bool exception_missing = false;
  std::string unformatted;
  {
    ScopedTelemetryRecording recording;
    if (record.exc_info && !record.exc_info->empty()) {
      sink->record_exception(*record.exc_info, record.exc_info->format());
      return;
    }
    unformatted = record.get_unique_unformatted_message();
    sink->record_log(record.level_name(), record.pathname, record.lineno, format(record), unformatted);
    exception_missing = record.exc_info.has_value();
  }
  // Warned about after the scope has closed, because inside it this handler would drop the
  // warning. The flag is set when exception information was requested but turned out empty.
  if (exception_missing) {
    logger_.warn_about_logging_misuse(
        "Emitted remote log record instead of recording an exception, because exc_info was (None, None, None). "
        "This may be because Logger.exception() or Logger._log(exc_info=True) was called from outside any "
        "exception handler. Record was: <{:>}: name: {:>}, level: {:>}, path name: {:>}, line number: {}, "
        "\"{:>}\">",
        "LogRecord", record.name, record.level_name(), record.pathname, record.lineno, unformatted);
  }
}

}  // namespace quarn::log
