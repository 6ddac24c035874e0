// Turns log records into telemetry through the installed `TelemetrySink`.
//
// A record with an exception becomes `record_exception`; any other becomes `record_log` with its
// composed message and unique unformatted message. A record that asked for exception information
// outside an exception handler is sent as a log record and followed by a misuse warning. Records
// raised while the thread is already recording telemetry are dropped. Failures go to the handler
// error policy. Any thread; the sink serialises what it needs.
#pragma once

#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/logger.h"

namespace quarn::log {

class RemoteLogHandler : public Handler {
 public:
  RemoteLogHandler();

 protected:
  void emit(const LogRecord& record) override;

 private:
  Logger& logger_;
};

}  // namespace quarn::log
