/*
 * Puts the desktop program's interface together over Qt, or logs a warning and returns null when
 * no environment variable points at a display. The toolkit is made first, then the UI manager over
 * it, then the session-end watcher that calls into the manager. Inside the event loop, the
 * manager's startup step runs before the caller's `on_started`.
 */
#include "app/ui/qt/qt_desktop_ui.h"

#include <cstdlib>

#include "app/question_prefs.h"
#include "app/ui/qt/qt_session_end_watcher.h"
#include "app/ui/qt/qt_ui_toolkit.h"
#include "app/ui/win_ui_manager.h"
#include "log/log.h"

namespace quarn::ui {

namespace {

// A variable set to an empty string counts as unset, so an empty DISPLAY does not pass for a
// display.
bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

class QtDesktopUI final : public DesktopUI {
 public:
  QtDesktopUI(SyncApp& sync_app, OpenFileHandlesSource open_file_handles) : app_(sync_app) {
    // Static, because QApplication needs its argv to stay valid for as long as it lives, well past
    // this constructor.
    static char name[] = "quarn-sync";
    static char* argv[] = {name, nullptr};
    toolkit_ = make_qt_ui_toolkit(1, argv);
    UIManagerOptions options;
    options.open_file_handles = std::move(open_file_handles);
    ui_manager_ = std::make_unique<UIManager>(app_, *toolkit_, std::move(options));
    session_end_ = watch_session_end([this] { ui_manager_->handle_session_end(); });
  }
  // The watcher's callback uses `ui_manager_`, so the watcher goes while the manager still exists.
  ~QtDesktopUI() override { session_end_.reset(); }

  SyncAppUIManager& ui_manager() override { return *ui_manager_; }

  void run_ui(std::shared_ptr<QuestionPrefs> question_prefs, Oracle& oracle, bool minimized) override {
    ui_manager_->run_ui(
        [question_prefs](const UserMessage& question, const QuestionResult& canned_answer) {
          question_prefs->add_new_question_and_answer(question, canned_answer);
        },
        oracle, minimized);
  }

  int run_loop(std::function<void()> on_started) override {
    return toolkit_->run([this, on_started = std::move(on_started)] {
      ui_manager_->handle_startup();
      if (on_started) on_started();
    });
  }

 private:
  SyncAppForUI app_;
  // Must stay ahead of the manager, which is built over it: members are destroyed in reverse
  // order.
  std::unique_ptr<UiToolkit> toolkit_;
  std::unique_ptr<UIManager> ui_manager_;
  std::unique_ptr<SessionEndWatcher> session_end_;
};

}  // namespace

bool session_has_display() {
  return set_in_environment("WAYLAND_DISPLAY") || set_in_environment("DISPLAY") || set_in_environment("QT_QPA_PLATFORM");
}

std::unique_ptr<DesktopUI> make_qt_desktop_ui(SyncApp& sync_app, OpenFileHandlesSource open_file_handles) {
  if (!session_has_display()) {
    QLOG_WARNING("The session has no display: the program runs without a window");
    return nullptr;
  }
  return std::make_unique<QtDesktopUI>(sync_app, std::move(open_file_handles));
}

}  // namespace quarn::ui
