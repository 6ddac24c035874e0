// The desktop alert: a small read-only value with an already translated title and description, a
// presentation type and an action, which the alert center shows (app/ui/desktop_alert_center.h).
// The alert classes of app/ui/desktop_alerts.h build their texts from the fields of one kind of
// message; other components may build a DesktopAlert directly.
//
//   auto alert = std::make_shared<const DesktopAlert>("Unable to log in", "Please sign in again.",
//                                                     DesktopAlertType::MODAL);
//   DesktopAlertCenter::get_shared_instance().notify(alert);
//
// Checked at construction: the type is a DesktopAlertType and the action a DesktopAlertAction
// (assertion failures otherwise); an action other than NONE needs the type MODAL
// (NotImplementedError). Two alerts are equal when their four fields are equal, whatever their
// classes. Values; shared as std::shared_ptr<const DesktopAlert> and read by any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_utils/enum.h"

namespace quarn::ui {

// How an alert is presented: TEMPORARY, a notice that disappears by itself (the default); STICKY, a
// notice of a background event, presented exactly like TEMPORARY; MODAL, a blocking dialog with one
// OK button.
QUARN_ENUM(DesktopAlertType, std::string_view, TEMPORARY, STICKY, MODAL);

// What the alert center does once the user has dismissed a modal alert: NONE (the default), or
// SHUTDOWN, which asks the application to shut down in order.
QUARN_ENUM(DesktopAlertAction, std::string_view, NONE, SHUTDOWN);

class DesktopAlert {
 public:
  static constexpr std::string_view class_name = "DesktopAlert";

  explicit DesktopAlert(std::string title = {}, std::string description = {},
                        std::string_view alert_type = DesktopAlertType::TEMPORARY,
                        std::string_view action = DesktopAlertAction::NONE);
  virtual ~DesktopAlert() = default;

  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  std::string_view alert_type() const { return alert_type_; }
  std::string_view action() const { return action_; }

  // The alert's class name.
  virtual std::string_view name() const { return class_name; }
  // "{class}: title {}, description {}, alert type {}, action {}", for log lines.
  std::string to_string() const;
  // The UTF-8 bytes of the text form.
  std::string to_bytes() const { return to_string(); }

  friend bool operator==(const DesktopAlert& a, const DesktopAlert& b) {
    return a.title_ == b.title_ && a.description_ == b.description_ && a.alert_type_ == b.alert_type_ &&
           a.action_ == b.action_;
  }

 protected:
  DesktopAlert(const DesktopAlert&) = default;

 private:
  std::string title_;
  std::string description_;
  std::string_view alert_type_;  // a member of DesktopAlertType
  std::string_view action_;      // a member of DesktopAlertAction
};

using DesktopAlertPtr = std::shared_ptr<const DesktopAlert>;

// The class-specific part of each alert class: `Derived` names itself with a static `class_name`.
// An alert class builds its (title, description) first, so that it can check its fields before.
template <typename Derived>
class DesktopAlertClass : public DesktopAlert {
 public:
  using Texts = std::pair<std::string, std::string>;

  explicit DesktopAlertClass(Texts texts, std::string_view alert_type = DesktopAlertType::TEMPORARY,
                             std::string_view action = DesktopAlertAction::NONE)
      : DesktopAlert(std::move(texts.first), std::move(texts.second), alert_type, action) {}
  std::string_view name() const override { return Derived::class_name; }
};

}  // namespace quarn::ui

template <>
struct fmt::formatter<quarn::ui::DesktopAlert> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::ui::DesktopAlert& alert, FormatContext& ctx) const {
    std::string text = alert.to_string();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
