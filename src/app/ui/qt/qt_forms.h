// Internal to the Qt implementation: the port's forms over Qt widgets. Included only by the files
// of app/ui/qt. Every operation runs on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/port/forms.h"

class QWidget;

namespace quarn::ui::qt {

// A form of another file of app/ui/qt (the sign-in pane's window) names its top-level widget.
class QtRootedForm {
 public:
  virtual ~QtRootedForm() = default;
  virtual QWidget* form_root() const = 0;
};

// The top-level widget of a Qt form, for the owner of a dialog.
QWidget* form_widget(Form* form);

std::unique_ptr<MainForm> make_main_form(std::function<void()> quit_action);
std::unique_ptr<MsgBox> make_msg_box(const std::string& text, const std::string& caption);
// The open dialog (QFileDialog, named "OpenDialog") over `owner`, run modally; the chosen paths.
std::vector<std::string> run_open_dialog(Form* owner, int mode, const std::string& description);

}  // namespace quarn::ui::qt
