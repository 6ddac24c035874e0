// The question before the user quits. In the mirror mode there is none: quitting loses nothing that
// the next start does not pick up. In the drive mode, files open in other applications through the
// drive, and a sync still running, may lose data: the user is asked "Are you sure you want to
// quit?" with what is at stake (at most 10 open files listed, then "... (and {} more)").
//
//   if (confirm_quit(form, sync_app.current_status(), options)) quit();
//
// The drive is asked for its open files on a worker thread ("OpenFileHandlesQuery") and waited for
// at most `timeout`: a drive that does not answer in time (or fails) never holds up the UI thread
// longer, and the question is then asked with a line saying the open files are not known.
//
// Threads: any thread (in practice the UI thread: the tray's Quit). The worker holds what it uses.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/port/forms.h"
#include "app/ui/ui_manager_app.h"

namespace quarn::ui {

struct ConfirmQuitOptions {
  bool drive_mode = false;
  // None, or a source that answers none: no drive to ask (no open files).
  OpenFileHandlesSource open_file_handles;
  std::chrono::milliseconds timeout{2000};
  // Shows the modal question and answers its button; none: ModalAlert::show_alert_box.
  std::function<std::string_view(std::string_view message, std::string_view title, std::string_view type, Form* owner)>
      show_alert;
};

// The question's text: the sync-in-progress line when sync is not done, then the open files (the
// first 10, then "... (and {} more)"), or the line that they are not known (`handles` none).
std::string confirm_quit_message(bool sync_done, const std::optional<std::vector<OpenFileHandle>>& handles);

// True to quit.
bool confirm_quit(Form* parent, std::string_view sync_app_status, const ConfirmQuitOptions& options);

}  // namespace quarn::ui
