// Keeps the failure of one unit of change detection (one scanned item, one change, one flush of
// the pipeline) to that unit. `run_unit(work, on_failure)` runs `work`; an exception it raises is
// handed to `on_failure` as one line (its type and message) and goes no further, so that an item
// the pipeline cannot take (a malformed state from the service, a shadow that no longer agrees
// with it) never ends the monitor's thread, and with it the program.
//
// Not caught, they pass through as before: the engine's own stop requests, a disposed or paused
// queue (their callers answer them), and the unwinding of a cancelled thread. A failed assertion is
// a failure of its unit like any other: the assertion has logged itself with its stack already,
// and what reaches it here comes from the item being handled. (The lock-rank checker aborts, it
// does not throw.)
//
// `on_failure` runs inside the handler, on the calling thread with the caller's locks held: the
// monitor's pipeline lock, under which ending a change's tracking is allowed. Should reporting fail
// too, that failure is logged and dropped.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

#include "desktop_utils/exc_info.h"
#include "log/log.h"
#include "util/pausable_disposable_queue.h"

namespace quarn {

// "type: message" of the exception being handled (the type alone when it has no message).
inline std::string current_failure_text() {
  const ExcInfo info = current_exc_info();
  if (info.message.empty()) return info.type_name;
  return info.type_name + ": " + info.message;
}

// Whether `work` ended normally.
template <typename Work, typename OnFailure>
bool run_unit(Work&& work, OnFailure&& on_failure) {
  std::string failure;
  try {
    std::forward<Work>(work)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread unwinds to its end
  } catch (const QueueDisposedError&) {
    throw;
  } catch (const QueuePausedError&) {
    throw;
  } catch (...) {
    failure = current_failure_text();
  }
  try {
    std::forward<OnFailure>(on_failure)(failure);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    QLOG_ERROR("Reporting the failure \"{}\" failed in its turn: {}", failure, current_failure_text());
  }
  return false;
}

}  // namespace quarn
