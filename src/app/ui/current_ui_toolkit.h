// The process's UI toolkit, for the components that reach the user interface without an owner to
// ask: the alert centers and the modal alerts (ModalAlert::show_alert_box is a class operation,
// called from crash prompts and confirmations anywhere in the program).
//
// The UI manager sets it once it has made its toolkit (on the UI thread) and, at the end, clears it
// (nullptr) and stops the question displayer before the toolkit goes away; without a toolkit,
// alerts are dropped and logged. Any thread may read it; the pointer is atomic.
#pragma once

#include "app/ui/port/ui_toolkit.h"

namespace quarn::ui {

void set_current_ui_toolkit(UiToolkit* toolkit);
UiToolkit* current_ui_toolkit();

}  // namespace quarn::ui
