// For the UI tests: the toolkits under test (the Qt implementation on the offscreen platform and
// the recording fake), a way to answer the next modal dialog on each, and waiting on the UI thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/port/ui_toolkit.h"

namespace quarn::ui::testing {

// The process's Qt toolkit, made on first use on the calling thread (the test's main thread, which
// is then the UI thread of every Qt test) on the offscreen platform unless QT_QPA_PLATFORM names
// another. Kept until the process ends.
UiToolkit& qt_test_toolkit();

// Presses the button labelled `button_label` (none: closes the box) of the next modal message box
// the Qt toolkit shows, checking its check box first when asked.
void qt_answer_next_dialog(std::optional<std::string> button_label, bool check_box);

// Runs the UI thread's events until `condition` holds or `timeout` passes; its last value.
bool process_events_until(UiToolkit& toolkit, const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// One toolkit under test and how its dialogs are answered.
struct ToolkitUnderTest {
  UiToolkit* toolkit;
  std::function<void(std::optional<std::string>, bool)> answer_next_dialog;
  std::shared_ptr<UiToolkit> owned;  // the fake's, made for one test
};

// "Qt" or "RecordingUi".
ToolkitUnderTest make_toolkit_under_test(const std::string& name);

// Where the tests keep their PNGs of windows and panes: $QUARN_TEST_ARTIFACTS_DIR, else the build's
// test-artifacts/ui-panes folder (never the source tree). Made when missing.
std::filesystem::path ui_artifacts_dir();

}  // namespace quarn::ui::testing
