// The recording fake of the UI port, for every controller and UI-manager test: each control keeps
// the state the program gave it (so that reads answer what was written), records every change as a
// line "<objectName>.<operation>(<arguments>)", and fails (AssertionError) any call that does not
// come on its UI thread: a missing dispatch is a real fault with Qt.
//
// The UI thread is the thread that makes the RecordingUi. Calls posted by other threads wait in a
// queue until the UI thread runs `process_events()` (or `run()`). Modal dialogs answer from a
// script: `answer_next_dialog` before the program shows one; a dialog without a scripted answer
// fails its assertion.
//
// Threads: `calls()`, `queued_calls()`, `dispatcher()` and `answer_next_dialog()` may be called from any thread; the
// rest follows the port's rule.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/port/ui_toolkit.h"

namespace quarn::ui::testing {

class RecordingUi final : public UiToolkit {
 public:
  RecordingUi();
  ~RecordingUi() override;

  Dispatcher& dispatcher() override { return *dispatcher_; }
  Dispatcher::Scheduler ui_thread_scheduler() override { return scheduler_; }
  std::unique_ptr<MainForm> create_main_form(std::function<void()> quit_action) override;
  std::unique_ptr<MsgBox> create_msg_box(const std::string& text, const std::string& caption) override;
  // Records "OpenDialog.show(<mode>, <description>)" and answers the scripted selection (a dialog
  // without one fails its assertion).
  std::vector<std::string> show_open_dialog(Form* owner, int mode, const std::string& description) override;
  int run(std::function<void()> on_startup) override;
  void quit(int exit_code) override;
  void process_events() override;

  // Whether the desktop of the fake offers a notification area (default true).
  void set_tray_available(bool available) { tray_available_ = available; }

  // The answer of the next modal dialog: the label of the button pressed (none: closed without a
  // button) and whether its check box is checked.
  void answer_next_dialog(std::optional<std::string> button_label, bool check_box = false);

  // The paths the next open dialog answers (empty: the user cancels).
  void answer_next_open_dialog(std::vector<std::string> paths);
  // How many open dialogs were shown.
  int open_dialogs_shown() const;

  // The calls queued for the UI thread and not run yet.
  std::size_t queued_calls() const;

  // Every change recorded so far, in order, and its erasure.
  std::vector<std::string> calls() const;
  void clear_calls();

  // For the fake's controls.
  void check_ui_thread(const std::string& operation) const;
  void record(std::string call);
  bool tray_available() const { return tray_available_; }
  struct DialogAnswer {
    std::optional<std::string> button_label;
    bool check_box = false;
  };
  DialogAnswer take_dialog_answer(const std::string& dialog);

 private:
  const std::thread::id ui_thread_;
  mutable std::mutex mutex_;  // guards queue_, calls_, answers_, quit_code_
  std::condition_variable queued_;
  std::deque<Dispatcher::Call> queue_;
  std::vector<std::string> calls_;
  std::deque<DialogAnswer> answers_;
  std::deque<std::vector<std::string>> open_dialog_answers_;
  int open_dialogs_shown_ = 0;
  std::optional<int> quit_code_;
  bool tray_available_ = true;
  Dispatcher::Scheduler scheduler_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace quarn::ui::testing
