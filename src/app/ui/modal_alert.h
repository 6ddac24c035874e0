// The blocking message dialog of the program: a text under a title, one of a fixed set of button
// sets, and the button that closed it as the answer. The alert center shows its modal alerts with
// it; quit and sign-out confirmations, crash and log-upload prompts use it directly.
//
//   if (ModalAlert::show_alert_box(L("Quit?"), "", AlertBoxType::OK_CANCEL) == AlertBoxButton::DefaultButton) ...
//
// The caption is always setting `client.app_name`; the text is the title and the message joined by
// one blank line, leaving out whichever is empty. OK and Yes answer DefaultButton, Cancel and No
// SecondButton. A box closed without a button (its close box, Escape) answers SecondButton, the
// refusing answer, or DefaultButton for the one-button INFORMATIONAL box; so does a box that could
// not be shown (no UI toolkit, or the UI is shutting down).
//
// Threads: any thread. The box runs on the UI thread (through the current toolkit's dispatcher);
// the caller waits until it is closed.
#pragma once

#include <string>
#include <string_view>

#include "app/ui/port/forms.h"
#include "desktop_utils/enum.h"

namespace quarn::ui {

class ModalAlert {
 public:
  struct AlertBoxType {
    QUARN_ENUM_MEMBERS(std::string_view, OK_CANCEL, LOGOUT_CANCEL, INFORMATIONAL, CRASH, YES_NO)
  };
  // Which button closed the dialog.
  struct AlertBoxButton {
    QUARN_ENUM_MEMBERS(std::string_view, DefaultButton, SecondButton, ThirdButton)
  };

  ModalAlert() = delete;

  // Shows the box and waits for the user. `owner` is the parent controller's main view
  // (`get_main_view()`), or none for a box of its own on the desktop. ValueError for an unknown
  // type.
  static std::string_view show_alert_box(std::string_view message, std::string_view title, std::string_view alert_box_type,
                                         Form* owner = nullptr);
};

using AlertBoxType = ModalAlert::AlertBoxType;
using AlertBoxButton = ModalAlert::AlertBoxButton;

}  // namespace quarn::ui
