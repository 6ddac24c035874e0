// Notifications of the application's start: an incompatible copy of the maker's document-editing
// add-on is installed (posted on the Mac only, after which the application quits). The desktop
// alerts show it.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <string_view>

#include "util/notification.h"

namespace quarn {

class IncompatibleQuarnEditNotification final : public NotificationType<IncompatibleQuarnEditNotification> {
 public:
  static constexpr std::string_view class_name = "IncompatibleQuarnEditNotification";
};

}  // namespace quarn
