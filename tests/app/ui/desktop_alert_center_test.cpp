// The alert center and the modal alerts on the Qt toolkit (offscreen) and the recording fake: a
// modal alert is a dialog whose action runs only once it is closed, any other alert a balloon of
// the notification-area icon.
#include "app/ui/desktop_alert_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/sync_app_notification.h"
#include "app/ui/current_ui_toolkit.h"
#include "app/ui/desktop_alerts.h"
#include "app/ui/modal_alert.h"
#include "app/ui/tray_balloon_alert_host.h"
#include "recording_ui.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "ui_test_support.h"
#include "util/app_metric_sink.h"

// Qt last: its keyword macros (emit, signals) must not meet the program's headers.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace quarn::ui {
namespace {

using testing::process_events_until;

// Runs each case on the toolkit named by the test parameter. The fixture makes that toolkit the
// current one and gives the shared alert center a host built on the form's tray icon. A case then
// calls notify or show_alert_box and pumps the toolkit's events until the effect appears, because
// notify only hands the alert over. The current toolkit and the shared center are process-wide, so
// the destructor has to clear both before the next case.
class AlertCenterTest : public ::testing::TestWithParam<std::string> {
 protected:
  AlertCenterTest()
      : under_test_(testing::make_toolkit_under_test(GetParam())),
        toolkit_(*under_test_.toolkit),
        form_(toolkit_.create_main_form({})),
        host_(std::make_shared<TrayBalloonAlertHost>(*form_)) {
    set_current_ui_toolkit(&toolkit_);
    DesktopAlertCenter::init_shared_instance(host_);
  }
  ~AlertCenterTest() override {
    // Work still queued runs while the center and the toolkit are in place. Both globals are
    // cleared in this body, before the members they refer to are destroyed.
    toolkit_.process_events();
    DesktopAlertCenter::reset_shared_instance();
    set_current_ui_toolkit(nullptr);
  }

  // Null when the toolkit under test is not the recording one, so cases test the pointer before
  // they look at recorded calls.
  testing::RecordingUi* fake() { return dynamic_cast<testing::RecordingUi*>(&toolkit_); }

  // The declaration order matters: toolkit_ refers into under_test_, form_ is created by toolkit_
  // and host_ is built from form_. Destruction runs the other way round.
  testing::ToolkitUnderTest under_test_;
  UiToolkit& toolkit_;
  std::unique_ptr<MainForm> form_;
  std::shared_ptr<TrayBalloonAlertHost> host_;
};

TEST_P(AlertCenterTest, ModalAlertActsOnlyOnceItsDialogIsClosed) {
  test_support::NotificationRecorder<RequestSyncShutdownNotification> shutdowns;
  // The answer is set up before notify, since the dialog opens while events are being processed
  // and the test cannot press a button then.
  under_test_.answer_next_dialog("OK", false);
  DesktopAlertCenter::get_shared_instance().notify(std::make_shared<const SyncRootFolderMissingDesktopAlert>());
  EXPECT_EQ(shutdowns.count(), 0u);  // handed over, not shown yet
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return shutdowns.count() == 1; }));
  EXPECT_FALSE(shutdowns.received()[0].due_to_auto_update());
}

TEST_P(AlertCenterTest, NoticesBecomeBalloonsOfTheTrayIcon) {
  test_support::LogCapture capture;
  auto alert = std::make_shared<const LockUnlockDesktopAlert>("Report.pdf");
  // Notifying from a worker that is joined before any events run shows that the balloon does not
  // depend on the calling thread.
  std::thread worker([&] { DesktopAlertCenter::get_shared_instance().notify(alert); });
  worker.join();
  // The log line is awaited because it can be observed on both toolkits, while the recorded call
  // exists only on the fake.
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return capture.contains("Notifying desktop alert"); }));
  if (auto* ui = fake()) {
    EXPECT_EQ(ui->calls().back(), "TrayIcon.show_balloon_tip(5000, File Locked, Report.pdf is locked on Quarn., 1)");
    // Emptied so that the loop at the end sees only calls made after the form was closed.
    ui->clear_calls();
  }
  // After the window has gone, a balloon is only logged.
  form_->close();
  DesktopAlertCenter::get_shared_instance().notify(alert);
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return capture.contains("the window is already gone"); }));
  if (auto* ui = fake()) {
    for (const std::string& call : ui->calls()) EXPECT_EQ(call.find("show_balloon_tip"), std::string::npos) << call;
  }
}

TEST_P(AlertCenterTest, AClickedBalloonIsCounted) {
  struct Sink final : AppMetricSink {
    // Type and module are joined into one string, so a single comparison checks both.
    void record_app_metric(const AppMetric& metric) override { names.push_back(metric.metric_type + "/" + metric.module); }
    std::vector<std::string> names;
  };
  auto sink = std::make_shared<Sink>();
  set_app_metric_sink(sink);
  // The metric is expected as soon as the click returns; no events are processed in between.
  form_->tray_icon().click_balloon_tip();
  set_app_metric_sink(nullptr);
  // Comparing the whole vector also rules out a second metric for the same click.
  EXPECT_EQ(sink->names, std::vector<std::string>{"WINDOWS_BALLOONTIP_CLICKED/windows_main_view_controller"});
}

TEST_P(AlertCenterTest, AlertBoxesAnswerTheButtonThatClosedThem) {
  struct Case {
    std::string_view type;
    // Holds the label of the button to press; nullopt closes the box without pressing one.
    std::optional<std::string> press;
    std::string_view answer;
  };
  // The answer tells the position of the button and not its label: "OK" and "Yes" both give
  // DefaultButton, "Cancel" and "No" both give SecondButton. An informational box has nothing to
  // refuse, so closing it also gives DefaultButton.
  const std::vector<Case> cases = {
      {AlertBoxType::OK_CANCEL, "OK", AlertBoxButton::DefaultButton},
      {AlertBoxType::OK_CANCEL, "Cancel", AlertBoxButton::SecondButton},
      {AlertBoxType::LOGOUT_CANCEL, "OK", AlertBoxButton::DefaultButton},
      {AlertBoxType::YES_NO, "No", AlertBoxButton::SecondButton},
      {AlertBoxType::CRASH, "Yes", AlertBoxButton::DefaultButton},
      {AlertBoxType::YES_NO, std::nullopt, AlertBoxButton::SecondButton},  // closed: the refusing answer
      {AlertBoxType::INFORMATIONAL, "OK", AlertBoxButton::DefaultButton},
      {AlertBoxType::INFORMATIONAL, std::nullopt, AlertBoxButton::DefaultButton},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one assertion.
    SCOPED_TRACE(std::string(c.type) + " " + c.press.value_or("(closed)"));
    under_test_.answer_next_dialog(c.press, false);
    EXPECT_EQ(ModalAlert::show_alert_box("Quit now?", "Quit", c.type), c.answer);
  }
  // An unknown type throws instead of falling back to some set of buttons.
  EXPECT_THROW(ModalAlert::show_alert_box("m", "t", "MAYBE"), ValueError);
}

TEST_P(AlertCenterTest, AnAlertBoxAskedFromAWorkerRunsOnTheUiThread) {
  under_test_.answer_next_dialog("Yes", false);
  std::atomic<bool> done{false};
  std::string_view answer;
  // The call blocks the worker until the box is answered on the UI thread, so this thread must
  // process events before it joins; joining first would deadlock.
  std::thread worker([&] {
    answer = ModalAlert::show_alert_box("Upload the logs?", "", AlertBoxType::CRASH);
    // Set after answer is written. The plain answer is read only after the join, so it needs no
    // lock.
    done = true;
  });
  EXPECT_TRUE(process_events_until(toolkit_, [&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answer, AlertBoxButton::DefaultButton);
}

// Each parameter both selects the toolkit and serves as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Toolkits, AlertCenterTest, ::testing::Values("Qt", "RecordingUi"),
                         [](const auto& info) { return info.param; });

// Uses the fake alone, because the exact text is compared through the recorded calls. Title and
// message are separated by a blank line only if both are present.
TEST(AlertBoxTextTest, TheTextLeavesOutAnEmptyTitleOrMessage) {
  testing::RecordingUi ui;
  set_current_ui_toolkit(&ui);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Quit", "Quit now?", "Quit\n\nQuit now?"}, {"", "Quit now?", "Quit now?"}, {"Quit", "", "Quit"}};
  for (const auto& [title, message, text] : cases) {
    ui.clear_calls();
    ui.answer_next_dialog("OK");
    // The message comes first here, while the rows above list the title first.
    ModalAlert::show_alert_box(message, title, AlertBoxType::LOGOUT_CANCEL);
    EXPECT_EQ(ui.calls(), (std::vector<std::string>{"MsgBox.set_buttons([OK, Cancel], [0, 1])", "MsgBox.set_icon(0)",
                                                    "MsgBox.show_dialog(Quarn Sync, " + text + ", unowned)"}));
  }
  ui.clear_calls();
  ui.answer_next_dialog("No");
  ModalAlert::show_alert_box("Upload?", "Crash", AlertBoxType::CRASH);
  // Index 1 is the icon call, which follows set_buttons as in the full list above.
  EXPECT_EQ(ui.calls()[1], "MsgBox.set_icon(3)");
  set_current_ui_toolkit(nullptr);
}

// With no toolkit set the call returns at once with the answer that declines, so a caller does not
// go ahead with something nobody confirmed.
TEST(AlertBoxTextTest, WithoutAUserInterfaceNothingIsShownAndTheAnswerRefuses) {
  set_current_ui_toolkit(nullptr);
  EXPECT_EQ(ModalAlert::show_alert_box("Quit now?", "Quit", AlertBoxType::OK_CANCEL), AlertBoxButton::SecondButton);
}

// On Qt the dialog is really open while the action waits: nothing is posted before it closes.
TEST(QtModalAlertTest, TheShutdownRequestWaitsForTheOpenDialog) {
  UiToolkit& toolkit = testing::qt_test_toolkit();
  std::unique_ptr<MainForm> form = toolkit.create_main_form({});
  set_current_ui_toolkit(&toolkit);
  DesktopAlertCenter::init_shared_instance(std::make_shared<TrayBalloonAlertHost>(*form));
  test_support::NotificationRecorder<RequestSyncShutdownNotification> shutdowns;
  // Stays empty if the dialog is never found, so the comparison with 0 below fails instead of
  // passing by accident.
  std::optional<std::size_t> shutdowns_while_open;
  std::string shown_text;
  // A std::function, so that the lambda can name itself and schedule another try every 10 ms until
  // a modal box is active.
  std::function<void()> poll = [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      QTimer::singleShot(10, poll);
      return;
    }
    shown_text = box->text().toStdString();
    // Counted before the click, because the click closes the box and lets the waiting action run.
    shutdowns_while_open = shutdowns.count();
    box->buttons().front()->click();
  };
  // Started before notify, as the timer has to fire inside the event loop that the open dialog
  // runs.
  QTimer::singleShot(10, poll);
  DesktopAlertCenter::get_shared_instance().notify(std::make_shared<const SyncRootFolderInvalidFileSystemAlert>());
  EXPECT_TRUE(process_events_until(toolkit, [&] { return shutdowns.count() == 1; }));
  EXPECT_EQ(shutdowns_while_open, 0u);
  EXPECT_EQ(shown_text, "Your File System Is Not Supported by Quarn Sync.\n\nQuarn Sync requires a local Linux file "
                        "system: ext2, ext3, ext4, btrfs, xfs, f2fs, zfs or tmpfs.");
  DesktopAlertCenter::reset_shared_instance();
  set_current_ui_toolkit(nullptr);
}

}  // namespace
}  // namespace quarn::ui
