// The reasons that close a monitor's loop gate (the `Multievent` a monitor hands its scanner as
// `monitor_execution_event`): the monitor closes it while sync is paused, and the cloud scanner while
// it waits for the next incoming event. A plain set of names; any thread may read them.
#pragma once

#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

// Why the loop's gate is closed.
struct MonitorPauseReason {
  QUARN_ENUM_MEMBERS(std::string_view, SYNC_PAUSE, WAITING_FOR_INCOMING_EVENT)
};

}  // namespace quarn
