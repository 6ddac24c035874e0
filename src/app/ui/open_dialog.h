// The open dialog through which the user picks files or a folder (the folder-choice pane's Change),
// over the main window that owns it. Keeps the last selection.
//
//   OpenDialog dialog(toolkit, [view] { return view->get_main_view(); });
//   auto chosen = dialog.open_dialog_and_return_selection(OpenDialogMode::SINGLE_FOLDER, "Choose...");
//
// Ownership: the pane that uses it; the toolkit outlives it.
// Threads: any thread; the dialog runs on the UI thread (at once there, else the caller waits for
// it through the dispatcher). One selection at a time (`mutex_`, a leaf, guards the selection).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/port/ui_toolkit.h"

namespace quarn::ui {

class OpenDialog {
 public:
  // `main_window`: the owner of the dialog (none until the window exists).
  OpenDialog(UiToolkit& toolkit, std::function<Form*()> main_window)
      : toolkit_(toolkit), main_window_(std::move(main_window)) {}

  // The chosen paths (one folder in a single-folder mode), empty when the user cancelled.
  // AssertionError without an owner window ("open_dialog cannot be called before set_main_window")
  // or for a mode other than SINGLE_FILE, SINGLE_FOLDER and MULTIPLE_FILES.
  std::vector<std::string> open_dialog_and_return_selection(int mode, const std::string& description = "");

 private:
  UiToolkit& toolkit_;
  std::function<Form*()> main_window_;
  std::mutex mutex_;  // guards selection_
  std::vector<std::string> selection_;
};

}  // namespace quarn::ui
