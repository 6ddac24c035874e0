// The question dialogs of the question path: a title, a description, one or two labelled buttons
// and an optional check box that stops the question from being asked again (and disables the
// second button while it is checked). `display(delegate)` shows the dialog on the UI thread and
// answers the button pressed and the check box's state.
//
// Values, built on any thread; `display` runs on the UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/desktop_alert_center.h"
#include "desktop_utils/enum.h"

namespace quarn::ui {

// Which button closed a question dialog.
QUARN_ENUM(ButtonResponse, std::string_view, FIRST, SECOND);

// What a question dialog answers: the button pressed (a ButtonResponse; none when the dialog was
// closed without one), and whether its check box was checked (false without a check box).
struct ModalResponse {
  std::optional<std::string_view> button;
  bool checkbox_checked = false;
  friend bool operator==(const ModalResponse&, const ModalResponse&) = default;
};

class QuestionDesktopAlert {
 public:
  QuestionDesktopAlert(std::string title, std::string description)
      : title_(std::move(title)), description_(std::move(description)) {}
  virtual ~QuestionDesktopAlert() = default;

  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  virtual std::string to_string() const;

  // Shows the dialog and waits for the user (UI thread).
  virtual ModalResponse display(IWindowsDesktopAlertDelegate& delegate) const = 0;

 private:
  std::string title_;
  std::string description_;
};

// The Windows question dialog: the message box of the UI toolkit, owned by the main window.
class ModalDesktopAlert final : public QuestionDesktopAlert {
 public:
  // The button results of the message box: Yes for the first label, No for the second.
  static constexpr int kYes = 6;
  static constexpr int kNo = 7;

  // One or two labels (ValueError otherwise).
  ModalDesktopAlert(std::string title, std::string description, std::vector<std::string> button_labels,
                    bool show_suppression_checkbox = false, std::string suppression_checkbox_text = {});

  const std::vector<std::string>& button_labels() const { return button_labels_; }
  bool show_suppression_checkbox() const { return show_suppression_checkbox_; }
  const std::string& suppression_checkbox_text() const { return suppression_checkbox_text_; }

  // The text is "{title}\n\n{description}" with the description wrapped at 80 columns; the caption
  // is setting `client.app_name`. A result other than Yes or No is logged and answers no button;
  // without a UI toolkit the dialog is not shown and answers no button.
  ModalResponse display(IWindowsDesktopAlertDelegate& delegate) const override;

 private:
  std::vector<std::string> button_labels_;
  bool show_suppression_checkbox_;
  std::string suppression_checkbox_text_;
};

}  // namespace quarn::ui
