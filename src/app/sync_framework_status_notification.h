// The announcement of the sync framework's run state: posted by the framework controller when it
// builds the framework (NOT_STARTED) and when it starts (RUNNING), pauses (PAUSED) or resumes it
// (RUNNING); a stop posts nothing. None is posted before the framework exists, so the first one
// tells the shell-integration services that they may host their services, and the application
// status turns each one into PAUSED or COMPLETE.
//
// Immutable values; any thread may post or read them. Two are equal when their classes and
// statuses are; the hash covers the same.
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

  // `framework_status` must be a SyncFrameworkStatusValue (assertion).
  explicit SyncFrameworkStatusNotification(std::string_view framework_status);

  std::string_view framework_status() const { return framework_status_; }
  auto fields() const { return std::tie(framework_status_); }
  // "SyncFrameworkStatusNotification(framework status RUNNING)".
  std::string to_string() const override;

 private:
  std::string_view framework_status_;  // a member of SyncFrameworkStatusValue (static storage)
};

}  // namespace quarn
