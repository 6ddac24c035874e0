// The root of the UI port: the toolkit that runs the UI thread's event loop, carries calls to it
// (its Dispatcher) and makes the windows. One per process (the Qt application is process-wide);
// the thread that makes it is the UI thread.
//
// Threads: `dispatcher()` may be used from any thread; every other operation runs on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/dispatcher.h"
#include "app/ui/port/forms.h"
#include "app/ui/port/login_pane.h"
#include "app/ui/port/sign_in_address_pane.h"

namespace quarn::ui {

class UiToolkit {
 public:
  virtual ~UiToolkit() = default;

  // The dispatcher of the UI thread; closed when the toolkit goes away.
  virtual Dispatcher& dispatcher() = 0;
  // The scheduler that queues a call on the UI thread's event loop (the one `dispatcher()` uses);
  // for further dispatchers with lifetimes of their own. Valid as long as the toolkit.
  virtual Dispatcher::Scheduler ui_thread_scheduler() = 0;

  // The main window, built hidden; `quit_action` is called when the user quits from the window
  // itself (the program's handle_quit).
  virtual std::unique_ptr<MainForm> create_main_form(std::function<void()> quit_action) = 0;
  // A message box with that text and caption.
  virtual std::unique_ptr<MsgBox> create_msg_box(const std::string& text, const std::string& caption) = 0;
  // The sign-in pane with an embedded browser, built closed; none where this toolkit has no
  // browser (the sign-in then goes through the system browser).
  virtual std::unique_ptr<LoginPane> create_login_pane() { return nullptr; }
  // The window that shows the sign-in page's address where no browser shows the page; none where
  // this toolkit has none.
  virtual std::unique_ptr<SignInAddressPane> create_sign_in_address_pane() { return nullptr; }
  // Why create_login_pane gives none, in the user's words; empty when it gives one.
  virtual std::string embedded_browser_unavailable_reason() { return {}; }

  // Shows the open dialog modally over `owner` (none: over the desktop) in an OpenDialogMode
  // (ui_utils.h): files or a folder, one or several; `description` is its title. Answers the chosen
  // paths, empty when the user cancelled.
  virtual std::vector<std::string> show_open_dialog(Form* owner, int mode, const std::string& description) = 0;

  // Runs the event loop until `quit()`; `on_startup` runs once the loop runs. Answers the exit code.
  virtual int run(std::function<void()> on_startup) = 0;
  virtual void quit(int exit_code = 0) = 0;
  // Runs the calls and events queued for the UI thread so far (waits for none).
  virtual void process_events() = 0;
};

}  // namespace quarn::ui
