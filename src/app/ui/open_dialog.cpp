/*
 * Checks the request on the calling thread, then runs the dialog on the UI thread and hands the
 * result back through the selection_ member.
 */
#include "app/ui/open_dialog.h"

#include "app/ui/ui_utils.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn::ui {

std::vector<std::string> OpenDialog::open_dialog_and_return_selection(int mode, const std::string& description) {
  quarn_assert(static_cast<bool>(main_window_), "open_dialog cannot be called before set_main_window");
  quarn_assert(mode == OpenDialogMode::SINGLE_FILE || mode == OpenDialogMode::SINGLE_FOLDER ||
                   mode == OpenDialogMode::MULTIPLE_FILES,
               "mode must be one of the following: single file, single folder, or multiple files");
  std::lock_guard lock(mutex_);
  // Cleared first, so that a failure inside the dispatched call leaves no earlier answer behind.
  selection_.clear();
  toolkit_.dispatcher().invoke(
      [this, mode, &description] {
        // Asked for here because the main view may only be read on the UI thread, and may be gone
        // by now.
        Form* owner = main_window_();
        quarn_assert(owner != nullptr, "open_dialog cannot be called before set_main_window");
        std::vector<std::string> chosen = toolkit_.show_open_dialog(owner, mode, description);
        if (OpenDialogMode::is_folder_mode(mode) && chosen.size() > 1) chosen.resize(1);
        selection_ = std::move(chosen);
      },
      "OpenDialog.run");
  return selection_;
}

}  // namespace quarn::ui
