// Standard error captured into the log: what the program and its libraries print there shows as
// DEBUG lines of the log, braces included.
//
// `redirect_stderr_to_log` puts a pipe in place of descriptor 2 and starts the reader thread
// "StderrToLog", which writes each line it reads through a `StreamToLogger`; the original
// standard error stays reachable through `original_stderr_fd()` for reports about logging itself.
// `restore_stderr` puts the original back and waits (bounded) for the reader to finish. A reader
// that ends by itself (its logging failed) puts the original back too, so that descriptor 2 never
// stays a pipe without a reader. Both functions are called during start-up or shutdown, from one
// thread at a time; the slot's mutex orders them against a reader that ends.
#pragma once

#include <string_view>

#include "desktop_utils/log/logger.h"

namespace quarn::log {

class StreamToLogger {
 public:
  StreamToLogger();
  explicit StreamToLogger(Logger& logger) : logger_(logger) {}

  // Logs the data at DEBUG as a message without arguments.
  void write(std::string_view data);
  void flush() {}

 private:
  Logger& logger_;
};

// Captures descriptor 2 into the log; nothing happens when it is already captured.
void redirect_stderr_to_log();
// Ends the capture; nothing happens when there is none.
void restore_stderr();

}  // namespace quarn::log
