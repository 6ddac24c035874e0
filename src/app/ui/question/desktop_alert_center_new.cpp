#include "app/ui/question/desktop_alert_center_new.h"

#include "app/ui/current_ui_toolkit.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"

namespace quarn::ui {

namespace {

// Travels with the handed-over call; when the last copy of the call goes away without the dialog
// having answered, the answer becomes none, so that nobody waits for a dialog that never comes.
struct HandOver {
  explicit HandOver(std::shared_ptr<QuestionDialogAnswer> dialog_answer) : answer(std::move(dialog_answer)) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  ~HandOver() {
    if (!answer->is_ready()) answer->set_result(std::nullopt);
  }
  std::shared_ptr<QuestionDialogAnswer> answer;
};

}  // namespace

DesktopAlertCenterNew::DesktopAlertCenterNew(std::shared_ptr<IWindowsDesktopAlertDelegate> delegate)
    : delegate_(std::move(delegate)) {
  quarn_assert(delegate_ != nullptr, "The question presenter needs a delegate");
}

std::shared_ptr<QuestionDialogAnswer> DesktopAlertCenterNew::display(std::shared_ptr<const QuestionDesktopAlert> alert) {
  QLOG_INFO("Displaying desktop alert {}", alert->to_string());
  UiToolkit* toolkit = current_ui_toolkit();
  if (toolkit == nullptr) {
    auto answer = std::make_shared<QuestionDialogAnswer>();
    answer->set_result(std::nullopt);
    return answer;
  }
  auto answer = std::make_shared<QuestionDialogAnswer>(toolkit->dispatcher().liveness());
  auto hand_over = std::make_shared<HandOver>(answer);
  toolkit->dispatcher().queue(
      [hand_over = std::move(hand_over), alert = std::move(alert), delegate = delegate_] {
        hand_over->answer->set_result(alert->display(*delegate));
      },
      "DesktopAlertCenterNew.display");
  return answer;
}

}  // namespace quarn::ui
