/*
 * Builds a message box from a question's texts, shows it and translates the box's integer result
 * into a ModalResponse. The box is made anew for each display() call, so the alert itself stays
 * unchanged. Wherever no known button closed the box, the response carries no button and an
 * unchecked box, and the caller has to choose an answer.
 */
#include "app/ui/question/modal_desktop_alert.h"

#include <fmt/format.h>

#include <memory>

#include "app/ui/current_ui_toolkit.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "util/localization_utils.h"

namespace quarn::ui {

std::string QuestionDesktopAlert::to_string() const {
  return fmt::format("question alert: title {}, description {}", title_, description_);
}

ModalDesktopAlert::ModalDesktopAlert(std::string title, std::string description,
                                     std::vector<std::string> button_labels, bool show_suppression_checkbox,
                                     std::string suppression_checkbox_text)
    : QuestionDesktopAlert(std::move(title), std::move(description)),
      button_labels_(std::move(button_labels)),
      show_suppression_checkbox_(show_suppression_checkbox),
      suppression_checkbox_text_(std::move(suppression_checkbox_text)) {
  // Checks the member because the parameter has been moved from by now.
  quarn_verify<ValueError>()(button_labels_.size() == 1 || button_labels_.size() == 2,
                             "A question dialog has one or two buttons, not {}", button_labels_.size());
}

ModalResponse ModalDesktopAlert::display(IWindowsDesktopAlertDelegate& delegate) const {
  const std::string text = fmt::vformat(L("{}\n\n{}"), fmt::make_format_args(title(), wrap_text(description(), 80)));
  const std::string caption = Configuration::get_shared_instance().get_string("client.app_name");
  QLOG_INFO("Building windows modal alert with title:{}, description:{}", caption, text);
  UiToolkit* toolkit = current_ui_toolkit();
  if (toolkit == nullptr) {
    QLOG_WARNING("No user interface to show the question {}", title());
    return {};
  }
  std::unique_ptr<MsgBox> box = toolkit->create_msg_box(text, caption);
  // Cut to the number of labels so that both lists pair up: one label leaves {6}, two leave {6,
  // 7}.
  std::vector<int> results = {kYes, kNo};
  results.resize(button_labels_.size());
  box->set_buttons(button_labels_, results);
  box->set_no_default_button();
  if (show_suppression_checkbox_) box->set_checkbox(suppression_checkbox_text_);
  const int result = box->show_dialog(delegate.get_windows_form());
  // Read after the dialog has returned, and only when a check box was set up.
  const bool checked = show_suppression_checkbox_ && box->checkbox_checked();
  if (result == kYes) return {ButtonResponse::FIRST, checked};
  if (result == kNo) return {ButtonResponse::SECOND, checked};
  QLOG_WARNING("Got an unknown button response: {}", result);
  // Drops a tick as well: without a known button there is no choice to remember.
  return {std::nullopt, false};
}

}  // namespace quarn::ui
