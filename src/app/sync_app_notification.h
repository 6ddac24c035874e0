// Notifications that belong to the application as a whole and that lower layers post or receive:
// the retry-all request, the shutdown request and the operating-system end-of-life notice.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include "util/notification.h"

#include <string>
#include <string_view>
#include <tuple>

namespace quarn {

// Asks the sync engine to retry every failed sync event (the problem-files window's "retry all"
// and other retry triggers; received by the sync event queues).
class ProblemFilesRetryAllNotification : public NotificationType<ProblemFilesRetryAllNotification> {
 public:
  static constexpr std::string_view class_name = "ProblemFilesRetryAllNotification";
  std::string to_string() const override;
};

// Asks the application to shut down in order; `due_to_auto_update` when an update is about to be
// installed.
class RequestSyncShutdownNotification : public NotificationType<RequestSyncShutdownNotification> {
 public:
  static constexpr std::string_view class_name = "RequestSyncShutdownNotification";
  explicit RequestSyncShutdownNotification(bool due_to_auto_update = false) : due_to_auto_update_(due_to_auto_update) {}

  bool due_to_auto_update() const { return due_to_auto_update_; }
  auto fields() const { return std::tie(due_to_auto_update_); }
  std::string to_string() const override;

 private:
  bool due_to_auto_update_;
};

// Asks the interface to show the operating-system end-of-life alert.
class OSEndOfLifeNotification : public NotificationType<OSEndOfLifeNotification> {
 public:
  static constexpr std::string_view class_name = "OSEndOfLifeNotification";
  // `os_name`: the user-friendly operating-system text; `eol_date`: a display text of the date
  // its support ends (setting app.eol.date).
  OSEndOfLifeNotification(std::string os_name, std::string eol_date)
      : os_name_(std::move(os_name)), eol_date_(std::move(eol_date)) {}

  const std::string& os_name() const { return os_name_; }
  const std::string& eol_date() const { return eol_date_; }
  auto fields() const { return std::tie(os_name_, eol_date_); }
  std::string to_string() const override;

 private:
  std::string os_name_;
  std::string eol_date_;
};

}  // namespace quarn
