/*
 * Keeps one process-wide sink behind a mutex and counts, per thread, how many recording guards are
 * alive.
 */
#include "log/telemetry_sink.h"

#include <mutex>

namespace quarn::log {

namespace {

// Never destroyed: threads may still log while the process ends.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<TelemetrySink> sink;  // guarded by mutex
};
SinkSlot& slot() {
  static SinkSlot* const instance = new SinkSlot();
  return *instance;
}

thread_local int t_recording_depth = 0;

}  // namespace

void set_telemetry_sink(std::shared_ptr<TelemetrySink> sink) {
  std::lock_guard guard(slot().mutex);
  slot().sink = std::move(sink);
}

std::shared_ptr<TelemetrySink> telemetry_sink() {
  std::lock_guard guard(slot().mutex);
  // Returns a copy of the pointer, so the caller's sink stays alive after the lock is released,
  // even if another thread installs a different one meanwhile.
  return slot().sink;
}

ScopedTelemetryRecording::ScopedTelemetryRecording() { ++t_recording_depth; }
ScopedTelemetryRecording::~ScopedTelemetryRecording() { --t_recording_depth; }
bool ScopedTelemetryRecording::active_on_this_thread() { return t_recording_depth > 0; }

}  // namespace quarn::log
