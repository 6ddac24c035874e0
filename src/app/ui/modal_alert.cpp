/*
 * Shows a message box and reports which button was chosen. The alert type selects the labels and
 * icon, the box is built and shown through the toolkit's dispatcher, and the pressed index is
 * turned into an `AlertBoxButton`. Without a toolkit the message is logged and the same answer is
 * given as for a box closed without a button.
 */
#include "app/ui/modal_alert.h"

#include <memory>
#include <vector>

#include "app/ui/current_ui_toolkit.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "util/localization_utils.h"

namespace quarn::ui {

namespace {

// These double as positions in `ButtonSet::labels` and as the results the box returns.
constexpr int kDefaultButton = 0;
constexpr int kSecondButton = 1;

struct ButtonSet {
  std::vector<std::string> labels;
  MsgBox::Icon icon = MsgBox::Icon::None;
};

ButtonSet button_set(std::string_view type) {
  if (type == AlertBoxType::OK_CANCEL || type == AlertBoxType::LOGOUT_CANCEL) return {{L("OK"), L("Cancel")}};
  if (type == AlertBoxType::INFORMATIONAL) return {{L("OK")}};
  if (type == AlertBoxType::CRASH) return {{L("Yes"), L("No")}, MsgBox::Icon::Error};
  if (type == AlertBoxType::YES_NO) return {{L("Yes"), L("No")}};
  // Reached before anything is shown, so an unknown type fails without a box.
  throw ValueError(fmt::format("{} is not an AlertBoxType", type));
}

}  // namespace

std::string_view ModalAlert::show_alert_box(std::string_view message, std::string_view title,
                                            std::string_view alert_box_type, Form* owner) {
  const ButtonSet buttons = button_set(alert_box_type);
  const std::string caption = Configuration::get_shared_instance().get_string("client.app_name");
  QLOG_DEBUG("showing {}: {} {}", caption, title, message);
  std::string text(title);
  // The blank line separates title and message only when both have text.
  if (!title.empty() && !message.empty()) text += "\n\n";
  text += message;

  // A box closed without a button, or never shown, gives the refusing answer.
  int result = buttons.labels.size() > 1 ? kSecondButton : kDefaultButton;
  UiToolkit* toolkit = current_ui_toolkit();
  if (toolkit == nullptr) {
    QLOG_WARNING("No user interface to show {}: {} {}", caption, title, message);
  } else {
    // The lambda captures locals by reference and `result` is read right afterwards, so this has
    // to be a call that waits, not a post.
    toolkit->dispatcher().invoke(
        [&] {
          std::unique_ptr<MsgBox> box = toolkit->create_msg_box(text, caption);
          std::vector<int> results = {kDefaultButton, kSecondButton};
          // Keeps one result for each label: for INFORMATIONAL, {0, 1} shrinks to {0}.
          results.resize(buttons.labels.size());
          box->set_buttons(buttons.labels, results);
          box->set_icon(buttons.icon);
          int pressed = box->show_dialog(owner);
          // A closed box keeps the answer chosen above: the second button for YES_NO, the default
          // one for INFORMATIONAL.
          if (pressed != MsgBox::kClosed) result = pressed;
        },
        "ModalAlert.show_alert_box");
  }
  return result == kDefaultButton ? AlertBoxButton::DefaultButton : AlertBoxButton::SecondButton;
}

}  // namespace quarn::ui
