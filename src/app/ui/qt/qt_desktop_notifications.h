// The desktop's notification service (org.freedesktop.Notifications on the session bus), which shows
// the tray's balloon alerts where no notification area does (a stock GNOME session): each alert is
// one notification with the program's name and icon, and its default action (a click on it) calls
// `on_clicked` as a click on a balloon would. This header names no Qt type.
//
// Threads: made, used and destroyed on the UI thread; `on_clicked` runs there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quarn::ui {

class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Shows one notification; false when no notification service answers (logged by the caller).
  // `urgency` is 0 (low), 1 (normal) or 2 (critical).
  virtual bool notify(const std::string& title, const std::string& text, int timeout_ms, int urgency) = 0;
};

// Over the session bus, or the bus at `bus_address` (tests: a private bus).
std::unique_ptr<DesktopNotifications> make_desktop_notifications(
    std::function<void()> on_clicked, std::optional<std::string> bus_address = std::nullopt);

}  // namespace quarn::ui
