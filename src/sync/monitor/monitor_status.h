// A monitor's status (`NOT_STARTED`, then `IDLE` or `BUSY`) and the notifications a monitor posts:
// its status changed, or its scanner could not read some folders. Values; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn {

struct MonitorStatus {
  QUARN_ENUM_MEMBERS(std::string_view, NOT_STARTED, IDLE, BUSY)
};

class MonitorStatusChangedNotification final : public NotificationType<MonitorStatusChangedNotification> {
 public:
  static constexpr std::string_view class_name = "MonitorStatusChangedNotification";

  MonitorStatusChangedNotification(std::string fs_adapter_id, std::string_view status)
      : fs_adapter_id_(std::move(fs_adapter_id)), status_(status) {}

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  std::string_view status() const { return status_; }

  auto fields() const { return std::tie(fs_adapter_id_, status_); }
  // "MonitorStatusChangedNotification(fs_adapter_id: local_2, status: BUSY)".
  std::string to_string() const override;

 private:
  std::string fs_adapter_id_;
  std::string_view status_;
};

// The folders the local scanner could not read; the desktop alert lists some of them and shuts the
// application down.
class ScannerInconsistencyNotification final : public NotificationType<ScannerInconsistencyNotification> {
 public:
  static constexpr std::string_view class_name = "ScannerInconsistencyNotification";

  explicit ScannerInconsistencyNotification(std::set<std::string> unscannable_paths)
      : unscannable_paths_(std::move(unscannable_paths)) {}

  const std::set<std::string>& unscannable_paths() const { return unscannable_paths_; }

  bool equals(const Notification& other) const override;
  std::size_t hash() const override;
  // "ScannerInconsistencyNotification(unscannable_paths: {'a', 'b'})".
  std::string to_string() const override;

 private:
  std::set<std::string> unscannable_paths_;
};

}  // namespace quarn
