// The program's logging entry points.
//
// Every module logs through the logger of its own source file, with brace templates that are
// checked at compile time and filled only when a handler writes the record:
//
//   QLOG_INFO("Uploaded {} bytes of {}", size, name);
//   QLOG_OPT(::quarn::log::Level::WARNING, {.no_remote_log = true}, "Retrying {}", what);
//   QLOG_OPT(level, ({.remote_log = true, .exc_info = true}), "...");  // several options: parentheses
//   QLOG_EXCEPTION("Could not read {}", path);               // ERROR with the exception being handled
//   QLOG_TO(logger, ::quarn::log::Level::DEBUG, "...");      // a logger chosen by the caller
//
// A message without arguments stands as it is (braces included). A template made at run time is
// passed as `fmt::runtime(text)`; if it cannot be filled, the raw template and the arguments are
// written, followed by a misuse warning. A field written "{:>}" stays in the unique unformatted
// message by which telemetry counts log lines; every other field is blanked there. Arguments must
// be formattable with fmt (exceptions format as their text) and are never copied; they are
// formatted only when a handler writes the record.
//
// A disabled level costs one load and one compare. Thread-safe: any thread may log.
//
// The log file and the console are buffered: a record below WARNING may reach the file up to about
// one second after it was logged, so a crash (an abort, a fatal signal, `_exit`) may lose at most
// the last second of records below WARNING. WARNING and above are in the file, with every record
// logged before them, when the logging call returns; a normal exit writes everything; code that
// must have every record in the file at some point calls `log::flush_all_handlers()`.
#pragma once

#include "desktop_utils/log/flush_timer.h"
#include "desktop_utils/log/log.h"

namespace quarn::log {

// An object's own logger (`obj.logger()`) when it has one, else the engine logger.
template <typename T>
Logger& get_logger_for_object(const T& object) {
  return get_logger_for_object(object, get_logger());
}

}  // namespace quarn::log
