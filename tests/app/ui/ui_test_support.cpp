#include "ui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <thread>

#include "app/ui/qt/qt_ui_toolkit.h"
#include "desktop_utils/quarn_assert.h"
#include "recording_ui.h"

namespace quarn::ui::testing {

std::filesystem::path ui_artifacts_dir() {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "quarn-test-artifacts" / "ui-panes";
  if (const char* dir = std::getenv("QUARN_TEST_ARTIFACTS_DIR"); dir != nullptr && *dir != '\0') {
    folder = dir;
  } else if (const char* binary_dir = std::getenv("QUARN_TEST_BINARY_DIR"); binary_dir != nullptr && *binary_dir != '\0') {
    folder = std::filesystem::path(binary_dir) / "test-artifacts" / "ui-panes";
  }
  std::filesystem::create_directories(folder);
  return folder;
}

UiToolkit& qt_test_toolkit() {
  static const std::thread::id ui_thread = std::this_thread::get_id();
  quarn_assert(std::this_thread::get_id() == ui_thread, "The Qt tests run on one thread");
  static UiToolkit* toolkit = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static char name[] = "quarn-ui-tests";
    static char* argv[] = {name, nullptr};
    return make_qt_ui_toolkit(1, argv).release();  // lives as long as the process
  }();
  return *toolkit;
}

namespace {

// Polls the UI thread's event loop for the next message box and answers it.
void answer_when_shown(std::optional<std::string> button_label, bool check_box, int attempts_left) {
  QTimer::singleShot(10, [button_label = std::move(button_label), check_box, attempts_left]() mutable {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      if (attempts_left > 0) answer_when_shown(std::move(button_label), check_box, attempts_left - 1);
      return;
    }
    if (check_box && box->checkBox() != nullptr) box->checkBox()->setChecked(true);
    if (!button_label) {
      box->reject();
      return;
    }
    for (QAbstractButton* button : box->buttons()) {
      if (button->text().toStdString() == *button_label) {
        button->click();
        return;
      }
    }
    box->reject();
  });
}

}  // namespace

void qt_answer_next_dialog(std::optional<std::string> button_label, bool check_box) {
  answer_when_shown(std::move(button_label), check_box, 2000);
}

bool process_events_until(UiToolkit& toolkit, const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    toolkit.process_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

ToolkitUnderTest make_toolkit_under_test(const std::string& name) {
  if (name == "Qt") {
    return {&qt_test_toolkit(), [](std::optional<std::string> label, bool check) {
              qt_answer_next_dialog(std::move(label), check);
            }, nullptr};
  }
  auto fake = std::make_shared<RecordingUi>();
  RecordingUi* raw = fake.get();
  return {raw, [raw](std::optional<std::string> label, bool check) { raw->answer_next_dialog(std::move(label), check); },
          fake};
}

}  // namespace quarn::ui::testing

// The system's font library keeps a cache it never frees; Qt loads it when the first widget is
// made. Qt WebEngine (an uninstrumented Chromium, for the sign-in pane) keeps objects of its own
// to the end. Not leaks of ours: LeakSanitizer is told to leave them out (this executable only).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}
