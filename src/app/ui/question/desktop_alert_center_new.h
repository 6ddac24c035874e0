// The presenter of question dialogs: `display(alert)` hands the dialog to the UI thread's event
// loop and returns at once an answer that is set, on the UI thread, to what the dialog answered.
//
// A hand-over that never runs the dialog (the UI is shutting down and drops it, its event loop
// discards it) or whose dialog raises still sets the answer, to none, when the dropped call goes
// away; the answer's `is_ui_alive()` tells a waiting thread whether the UI can still run the call at
// all.
//
// Threads: any thread may call `display` and `is_ui_alive`; dialogs run on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/ui/desktop_alert_center.h"
#include "app/ui/question/modal_desktop_alert.h"
#include "desktop_utils/answer.h"

namespace quarn::ui {

// The dialog's response, or none when the dialog was never shown to the end; and whether the UI
// that the dialog was handed to still runs calls (false once it has stopped or gone).
class QuestionDialogAnswer : public Answer<std::optional<ModalResponse>> {
 public:
  explicit QuestionDialogAnswer(std::function<bool()> ui_alive = {}) : ui_alive_(std::move(ui_alive)) {}
  bool is_ui_alive() const { return ui_alive_ && ui_alive_(); }

 private:
  std::function<bool()> ui_alive_;
};

class DesktopAlertCenterNew {
 public:
  explicit DesktopAlertCenterNew(std::shared_ptr<IWindowsDesktopAlertDelegate> delegate);
  virtual ~DesktopAlertCenterNew() = default;
  DesktopAlertCenterNew(const DesktopAlertCenterNew&) = delete;
  DesktopAlertCenterNew& operator=(const DesktopAlertCenterNew&) = delete;

  virtual std::shared_ptr<QuestionDialogAnswer> display(std::shared_ptr<const QuestionDesktopAlert> alert);

 private:
  std::shared_ptr<IWindowsDesktopAlertDelegate> delegate_;
};

}  // namespace quarn::ui
