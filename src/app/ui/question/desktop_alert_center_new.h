// The presenter of question dialogs: `display(alert)` hands the dialog to the UI thread's event
// loop and returns at once an answer that is set, on the UI thread, to what the dialog answered.
//
// A hand-over that never runs the dialog (the UI is shutting down and drops it, its event loop
// discards it) or whose dialog raises still sets the answer, to none, when the dropped call goes
// away; `is_ui_alive()` tells a waiting thread whether the UI can still run the call at all.
//
// Threads: any thread may call `display` and `is_ui_alive`; dialogs run on the UI thread.
#pragma once

#include <memory>
#include <optional>

#include "app/ui/desktop_alert_center.h"
#include "app/ui/question/modal_desktop_alert.h"
#include "desktop_utils/answer.h"

namespace quarn::ui {

// The dialog's response, or none when the dialog was never shown to the end.
using QuestionDialogAnswer = Answer<std::optional<ModalResponse>>;

class DesktopAlertCenterNew {
 public:
  explicit DesktopAlertCenterNew(std::shared_ptr<IWindowsDesktopAlertDelegate> delegate);
  virtual ~DesktopAlertCenterNew() = default;
  DesktopAlertCenterNew(const DesktopAlertCenterNew&) = delete;
  DesktopAlertCenterNew& operator=(const DesktopAlertCenterNew&) = delete;

  virtual std::shared_ptr<QuestionDialogAnswer> display(std::shared_ptr<const QuestionDesktopAlert> alert);
  // Whether there is a UI toolkit whose dispatcher still runs calls.
  virtual bool is_ui_alive() const;

 private:
  std::shared_ptr<IWindowsDesktopAlertDelegate> delegate_;
};

}  // namespace quarn::ui
