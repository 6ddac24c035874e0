// The administrator's policy for the end-of-life notice (integer values, as the policy stores them).
#pragma once

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_ENUM(EOLNotificationAdminSetting, int, (SHOW_BOTH_NOTIFICATION_TYPES, 0), (SHOW_STATUS_PANE_ONLY, 1),
           (SHOW_POPUP_ONLY, 2), (SHOW_NO_NOTIFICATIONS, 3));

}  // namespace quarn
