// Where log records that become telemetry go: the interface the telemetry collector implements.
//
// The remote log handler calls the sink installed with `set_telemetry_sink` (none: records are
// dropped) on the thread that logs, so a sink must be thread-safe. While a thread is inside the
// sink (`ScopedTelemetryRecording`), records it logs do not become telemetry again: a warning
// raised by the collector itself cannot recurse through it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "desktop_utils/log/record.h"

namespace quarn::log {

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  // A log record: its level name, source path and line, composed message and unique unformatted
  // message.
  virtual void record_log(std::string_view log_level, std::string_view path_name, int line_number,
                          std::string_view message, std::string_view unformatted_message) = 0;
  // A record that carried an exception, with the lines of its traceback.
  virtual void record_exception(const ExceptionInfo& exception, std::string_view stack_trace) = 0;
  // An application event of the log layer's own (performance analytics): a counter of `count`
  // occurrences, or a timer whose number is the pair "value". Dropped unless the sink records it.
  virtual void record_app_metric(std::string_view /*metric_type*/, std::string_view /*module*/, bool /*is_timer*/,
                                 std::int64_t /*count*/, const nlohmann::json& /*key_values*/) {}
};

// Installs the process's sink (null removes it). Any thread.
void set_telemetry_sink(std::shared_ptr<TelemetrySink> sink);
std::shared_ptr<TelemetrySink> telemetry_sink();

// Marks the calling thread as recording telemetry for the guard's lifetime (nests).
class ScopedTelemetryRecording {
 public:
  ScopedTelemetryRecording();
  ~ScopedTelemetryRecording();
  ScopedTelemetryRecording(const ScopedTelemetryRecording&) = delete;
  ScopedTelemetryRecording& operator=(const ScopedTelemetryRecording&) = delete;

  static bool active_on_this_thread();
};

}  // namespace quarn::log
