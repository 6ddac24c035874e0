// The status the user sees: each member's value is its own name.
//
// The application status component takes as current status the first status, in the priority
// order of DEFAULT_SYNC_APP_STATUS_DETAIL (util/sync_app_status_notification.h), whose flag is set;
// SETUP stands while none is. Constants; any thread may read them.
#pragma once

#include "desktop_utils/enum.h"

#include <string_view>

namespace quarn {

QUARN_ENUM(SyncAppStatusValue, std::string_view, LOGGED_OUT, ERROR, PAUSED, OFFLINE, IN_PROGRESS, SCANNING, COMPLETE,
           SETUP);

}  // namespace quarn
