// The announcement of the sync framework's state: posted by the framework controller when it builds
// the framework (NOT_STARTED) and when it starts (RUNNING), pauses (PAUSED) or resumes it. None is
// posted before the framework exists, so the first one tells the shell-integration services that
// they may host their services.
//
// Immutable values; any thread may post or read them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn {

QUARN_ENUM(SyncFrameworkStatusValue, std::string_view, NOT_STARTED, RUNNING, PAUSED);

class SyncFrameworkStatusNotification final : public NotificationType<SyncFrameworkStatusNotification> {
 public:
  static constexpr std::string_view class_name = "SyncFrameworkStatusNotification";

  explicit SyncFrameworkStatusNotification(std::string_view status) : status_(status) {}

  std::string_view status() const { return status_; }
  auto fields() const { return std::tie(status_); }
  std::string to_string() const override { return std::string(class_name) + "(" + std::string(status_) + ")"; }

 private:
  std::string_view status_;  // a member of SyncFrameworkStatusValue (static storage)
};

}  // namespace quarn
