// Forcing a full listing of the cloud tree at the next start of the sync framework: the cloud
// monitor's state database "monitor_state.db" is deleted (with its side files), so that the cloud
// monitor finds no state and lists everything again.
//
// Called by migration steps on the main thread at start-up, before anything opens the file.
#pragma once

#include <functional>

#include "desktop_utils/seconds.h"

namespace quarn {

struct ForceGatOptions {
  int attempts = 3;
  // The pause before another attempt after an operating-system error.
  Seconds retry_delay = Seconds(0.5);
  // How the pause is taken (tests pass one that returns at once).
  std::function<void(Seconds)> sleep;
};

// Deletes "monitor_state.db" in at most `attempts` attempts. A missing file counts as deleted. An
// operating-system error is tried again after `retry_delay`; any other error ends the attempts.
// Returns whether the file is gone; a failure is logged, never raised.
bool force_gat(const ForceGatOptions& options = {});

}  // namespace quarn
