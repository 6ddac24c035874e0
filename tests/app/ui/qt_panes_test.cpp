// The panes of the tray application's window on Qt, driven as a user would: widgets found by their
// objectName, clicked with QTest, and a PNG of each pane kept as a test artefact (under
// $QUARN_TEST_ARTIFACTS_DIR, else the build's test-artifacts/ui-panes folder). Runs on Qt's offscreen
// platform in this process, and once more on a private X server (Xvfb) in a child process where
// Xvfb is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/sync_root_folder.h"
#include "app/ui/current_ui_toolkit.h"
#include "app/ui/desktop_alert_center.h"
#include "app/ui/eol_notice.h"
#include "app/ui/eol_notice_loop.h"
#include "app/ui/modal_alert.h"
#include "app/ui/win_ui_manager.h"
#include "fake_system_tray.h"
#include "pane_test_support.h"
#include "support/db_test_support.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/x_display.h"
#include "sync/core/item_status_reason.h"
#include "sync/preferences_manager.h"
#include "ui_manager_fakes.h"
#include "ui_test_support.h"
#include "util/sync_app_status_notification.h"

// After the program's headers: Qt's keyword macros ("slots") would rewrite them.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;
using Status = SyncAppStatusValue;
using test_support::ScopedEnvironmentVariable;
using testing::process_events_until;

// Where the PNGs go: never the source tree.
fs::path artifacts_dir() {
  // An empty variable counts as unset. Without the second test, an empty value would give an empty
  // path and the pictures would land in the current directory. The X server run sets this variable
  // for its child, so this branch decides there.
  if (const char* dir = std::getenv("QUARN_TEST_ARTIFACTS_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir);
  }
  // With QUARN_TEST_BINARY_DIR=/b the pictures go to /b/test-artifacts/ui-panes. The temporary
  // directory serves only when neither variable has a value.
  if (const char* dir = std::getenv("QUARN_TEST_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return fs::path(dir) / "test-artifacts" / "ui-panes";
  }
  return fs::temp_directory_path() / "quarn-test-artifacts" / "ui-panes";
}

// Hidden windows match too, so a test can hold a window before it comes up and must check
// isVisible() itself. The search covers the whole process and the first match wins: a window left
// over from an earlier test would be found in place of the current one. Null when no window has
// the name.
QWidget* top_level(const char* object_name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(object_name)) return widget;
  }
  return nullptr;
}

// Searches all descendants, not just direct children, and matches on type as well as name: a
// widget of the right name but another class gives null. A null root also gives null, so the
// result of top_level() can be passed in unchecked. The widget tree keeps ownership of what is
// returned.
template <typename W>
W* find(QWidget* root, const char* object_name) {
  return root == nullptr ? nullptr : root->findChild<W*>(QString::fromLatin1(object_name));
}

// Saves the window as "<name>.png"; whether the file was written.
bool save_png(QWidget* window, const std::string& name) {
  // QPixmap::save() does not create missing folders, so the folder is made first; one that exists
  // already is left as it is.
  fs::create_directories(artifacts_dir());
  const fs::path file = artifacts_dir() / (name + ".png");
  // grab() has the widget paint itself into a pixmap, so no real screen is needed. The size is
  // asked only after a successful save, since file_size() throws when the file does not exist.
  return window->grab().save(QString::fromStdString(file.string()), "PNG") && fs::file_size(file) > 0;
}

// Runs a real WinUIManager on the shared Qt toolkit, with the application, the alerts, the opening
// of folders and addresses and the list of problem files replaced. A test calls make() or
// make_synced_with_two_problems() first, moves the program on with post_status(), then reads the
// widgets by name and the calls in log_.
class QtPanesTest : public test_support::DBTest {
 protected:
  // The home, configuration and data folders all lie under the test's own directory, and the
  // variables are set before the body runs, so what is created from there on sees them rather than
  // the user's folders.
  QtPanesTest()
      : home_(dir_.path() / "home"),
        home_variable_("HOME", home_.string()),
        config_variable_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_variable_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        app_(log_) {
    // Drops an instance that an earlier test may have left, which would have been made under other
    // folders.
    PreferencesManager::reset_shared_instance();
    fs::create_directories(home_);
    testing::qt_test_toolkit();
  }
  // The manager goes first, because its callbacks capture this fixture and it was given app_ and
  // oracle_ by the constructor and run_ui(). The events still queued then run while those members
  // exist, and the shared instances are reset last, when the manager can no longer use them.
  ~QtPanesTest() override {
    ui_.reset();
    toolkit().process_events();
    DesktopAlertCenter::reset_shared_instance();
    set_current_ui_toolkit(nullptr);
    PreferencesManager::reset_shared_instance();
  }

  UiToolkit& toolkit() { return testing::qt_test_toolkit(); }

  // `shown_at_start`: as with -x (--maximized); otherwise the window starts hidden where a
  // notification area can bring it up.
  WinUIManager& make(bool shown_at_start = false) {
    // Builds the manager and starts its UI, with every callback set here leading back to the
    // fixture or to a fixed answer. Meant to be called once in a test: a second call would
    // construct the new manager while the old one still exists, since ui_ is replaced only after
    // the construction.
    UIManagerOptions options;
    options.drive_mode = false;
    options.without_shell_services = true;
    // The same path is expected later in the folder labels, the tooltips and the folder column of
    // the problem files.
    options.sync_directory = [this] { return std::optional<std::string>((home_ / "Quarn Sync").string()); };
    options.open_folder = [this](const std::string& folder) { log_.add("open_folder(" + folder + ")"); };
    options.open_url = [this](const std::string& url) { log_.add("open_url(" + url + ")"); };
    // Answers at once with the default button and notes the message, so no modal dialog waits for
    // a click that would never come.
    options.show_alert = [this](std::string_view message, std::string_view, std::string_view, Form*) {
      log_.add("alert(" + std::string(message) + ")");
      return std::string_view(AlertBoxButton::DefaultButton);
    };
    // Hands out the shared list itself, not a copy of its contents, so a later problems_->set()
    // changes what the running manager reads.
    options.problem_files_source = [this] { return problems_; };
    options.should_show_migrating_ui = [] { return false; };
    // The file system is always reported as ext4 and no administrator's folder is set, so the
    // outcome does not depend on the disk or the settings of the machine that runs the tests.
    options.make_sync_root_folder = [] {
      return std::make_unique<SyncRootFolder>(
          SyncRootFolder::PauseCallback{},
          SyncRootFolder::Seams{.file_system_type = [](const std::string&) { return std::optional<std::string>("ext4"); },
                                .admin_sync_root = [] { return std::optional<std::string>(); }});
    };
    // The end-of-life loop on the first minute of Monday 7 December 2026: the urgent dialog shows.
    options.make_eol_loop = [](EolDialogWindowController& dialog, std::function<void(int)> banner) {
      using namespace std::chrono;
      // The date last seen is always empty and writing it does nothing, so an earlier showing of
      // the notice never holds this one back and nothing is stored between tests.
      return std::make_unique<EolNoticeLoop>(
          dialog, std::move(banner),
          EolNoticeLoopSeams{.now = [] { return LocalClockReading{year(2026) / December / 7, 0}; },
                             .admin_setting = [] { return 0; },
                             .read_last_seen_date = [] { return std::string(); },
                             .write_last_seen_date = [](const std::string&) {}});
    };
    ui_ = std::make_unique<WinUIManager>(app_, toolkit(), std::move(options));
    // The last argument is the opposite of shown_at_start: make() passes true for a hidden start,
    // make(true) passes false.
    ui_->run_ui([](const UserMessage&, const QuestionResult&) {}, oracle_, !shown_at_start);
    // Lets the work that the start has queued for the UI thread run before the test looks at any
    // widget.
    toolkit().process_events();
    return *ui_;
  }

  // Signed in and synced, with two problem files: one in a folder, one without a path.
  WinUIManager& make_synced_with_two_problems() {
    // Set before make(), so the first status posted already finds both entries. The order matters
    // to the tests: row 0 is report.pdf in docs, row 1 is the entry with an empty path.
    problems_->set({{"docs/report.pdf", std::string(ItemStatusReason::TOO_LARGE), 20, "Local"},
                    {"", std::string(ItemStatusReason::NETWORK_ERROR), 10, "Quarn"}});
    WinUIManager& ui = make();
    ui.start_syncing();
    post_status(Status::COMPLETE);
    return ui;
  }

  // Stands in for the sync engine telling the UI of a new status. Each call starts again from the
  // default detail, so flags do not add up: after PAUSED and then COMPLETE, only COMPLETE has been
  // set by this method. LOGGED_OUT is cleared first, so that the UI takes the user as signed in.
  void post_status(std::string_view status) {
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(Status::LOGGED_OUT, false);
    detail.set_flag(status, true);
    // data() passes no length, so the status must be a null-terminated constant, as the Status
    // values used here are, and not a part of a longer string. It is stored before the
    // notification goes out, so an observer that asks the application gets the status it is being
    // told of.
    app_.status = status.data();
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
    // Runs what the observers queued for the UI thread. Changes that take longer still need
    // process_events_until() in the test.
    toolkit().process_events();
  }

  QStackedWidget* stack() { return find<QStackedWidget>(top_level("QuarnSyncMainForm"), "MainStack"); }
  // Gives an empty string while the window, the stack or a current page is missing, so it can be
  // polled from the start and printed when a wait fails.
  std::string shown_page() {
    QStackedWidget* pages = stack();
    return pages == nullptr || pages->currentWidget() == nullptr ? "" : pages->currentWidget()->objectName().toStdString();
  }

  // The order of these members is part of the setup: home_ is built before home_variable_, which
  // takes its text, and log_ before app_, which is given the log.
  fs::path home_;
  ScopedEnvironmentVariable home_variable_;
  ScopedEnvironmentVariable config_variable_;
  ScopedEnvironmentVariable data_variable_;
  testing::CallLog log_;
  testing::FakeUIManagerApp app_;
  Oracle oracle_;
  std::shared_ptr<testing::ScriptedProblemFiles> problems_ = std::make_shared<testing::ScriptedProblemFiles>();
  // Declared last, so it would be destroyed before the members it uses even without the reset in
  // the destructor.
  std::unique_ptr<WinUIManager> ui_;
};

TEST_F(QtPanesTest, TheTabsAreClickedByNameAndEachPaneIsSavedAsAPicture) {
  WinUIManager& ui = make();
  ui.start_syncing();
  post_status(Status::COMPLETE);
  ui.show_window();
  QWidget* window = top_level("QuarnSyncMainForm");
  ASSERT_NE(window, nullptr);
  // Visibility and page are awaited together, as the window could be up for a moment with another
  // page in it.
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return window->isVisible() && shown_page() == "StatusPane"; }))
      << shown_page();
  auto* status_label = find<QLabel>(window, "CurrentStatusLabel");
  ASSERT_NE(status_label, nullptr);
  EXPECT_EQ(status_label->text().toStdString(), "Synced");
  auto* status_button = find<QToolButton>(window, "StatusButton");
  auto* settings_button = find<QToolButton>(window, "SettingsButton");
  auto* help_button = find<QToolButton>(window, "HelpButton");
  ASSERT_TRUE(status_button && settings_button && help_button);
  // Being checkable is what lets the button mark the active tab; the checks below expect only the
  // clicked tab's button to be marked.
  EXPECT_TRUE(status_button->isCheckable());
  EXPECT_TRUE(status_button->isChecked());
  EXPECT_TRUE(save_png(window, "status_pane"));

  QTest::mouseClick(settings_button, Qt::LeftButton);
  toolkit().process_events();
  EXPECT_EQ(shown_page(), "SettingsPane");
  EXPECT_TRUE(settings_button->isChecked());
  EXPECT_FALSE(status_button->isChecked());
  EXPECT_TRUE(save_png(window, "settings_pane"));
  // A plain checkable button would switch itself off on a second click and leave a page showing
  // with no tab marked.
  QTest::mouseClick(settings_button, Qt::LeftButton);  // the active tab's button keeps it
  toolkit().process_events();
  EXPECT_TRUE(settings_button->isChecked());
  EXPECT_EQ(shown_page(), "SettingsPane");

  QTest::mouseClick(help_button, Qt::LeftButton);
  toolkit().process_events();
  EXPECT_EQ(shown_page(), "HelpPane");
  EXPECT_TRUE(save_png(window, "help_pane"));
  auto* get_help = find<QAbstractButton>(window, "GetHelpButton");
  ASSERT_NE(get_help, nullptr);
  QTest::mouseClick(get_help, Qt::LeftButton);
  // The expected address is read from the configuration, so the test holds whatever the address
  // is. The fixture's open_url only logs it and starts no browser.
  EXPECT_TRUE(log_.contains("open_url(" + Configuration::get_shared_instance().get_string("contact.url.knowledgebase") + ")"));

  // The pause toggle of the Status tab pauses.
  QTest::mouseClick(status_button, Qt::LeftButton);
  // The switch back to the Status tab has to take effect before its toggle is clicked.
  toolkit().process_events();
  auto* toggle = find<QAbstractButton>(window, "PauseResumeToggleButton");
  ASSERT_NE(toggle, nullptr);
  // Checked means that syncing runs, so the click below asks for a pause and not for a resume.
  EXPECT_TRUE(toggle->isChecked());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(log_.contains("app.pause_sync"));

  // The close box hides the window; the program goes on.
  window->close();
  toolkit().process_events();
  // Hidden and closed are different states: the form must still be usable after the close box,
  // while handle_session_end() is what brings is_closed() to true in a later test.
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(ui.main_form().is_closed());
}

TEST_F(QtPanesTest, TheWelcomeAndFolderChoicePanesAreClickedByName) {
  WinUIManager& ui = make();
  ui.start_welcome_tour();
  QWidget* window = top_level("QuarnSyncMainForm");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return window->isVisible() && shown_page() == "welcomeViewUserControl"; }))
      << shown_page();
  // The tabs stay out of reach during the welcome tour.
  EXPECT_FALSE(find<QWidget>(window, "TopToolstrip")->isVisible());
  EXPECT_EQ(find<QLabel>(window, "welcomeLabel")->text().toStdString(), "Welcome to Quarn Sync");
  EXPECT_TRUE(save_png(window, "welcome_pane"));

  QTest::mouseClick(find<QAbstractButton>(window, "customizeFolderSettingsButton"), Qt::LeftButton);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return shown_page() == "FolderSettingsPanel"; })) << shown_page();
  // Looked up below the panel and not below the window, so that a label of the same name on
  // another page cannot be taken for it.
  auto* path_label = find<QWidget>(window, "FolderSettingsPanel")->findChild<QLabel*>("QuarnDocumentsPathLabel");
  ASSERT_NE(path_label, nullptr);
  // This is the path that the sync_directory callback gives in make().
  EXPECT_EQ(path_label->text().toStdString(), (home_ / "Quarn Sync").string());
  EXPECT_TRUE(save_png(window, "folder_choice_pane"));
  QTest::mouseClick(find<QAbstractButton>(window, "BackButton"), Qt::LeftButton);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return shown_page() == "welcomeViewUserControl"; })) << shown_page();

  QTest::mouseClick(find<QAbstractButton>(window, "startSyncingButton"), Qt::LeftButton);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return log_.contains("app.start_sync_and_update_ui(true, false)"); }))
      << ::testing::PrintToString(log_.lines());
  // A second click on the same button must not start syncing again.
  QTest::mouseClick(find<QAbstractButton>(window, "startSyncingButton"), Qt::LeftButton);
  toolkit().process_events();
  int starts = 0;
  // Counts by the start of the line, so a second start would be noticed whatever its arguments
  // were: one click that counts gives 1, two would give 2.
  for (const std::string& line : log_.lines()) starts += line.starts_with("app.start_sync_and_update_ui") ? 1 : 0;
  EXPECT_EQ(starts, 1);
}

TEST_F(QtPanesTest, TheProblemFilesWindowAndTheEndOfLifeDialogAreSavedAsPictures) {
  WinUIManager& ui = make_synced_with_two_problems();
  ui.handle_show_problem_files();
  QWidget* problems = nullptr;
  // The window is looked up anew in each round, so it does not matter whether it exists already
  // when the wait begins. The pointer found last is used by the checks below.
  ASSERT_TRUE(process_events_until(toolkit(), [&] {
    problems = top_level("m_ProblemFilesForm");
    return problems != nullptr && problems->isVisible();
  }));
  EXPECT_EQ(problems->windowTitle().toStdString(), "Error syncing 2 files");
  auto* table = find<QTableView>(problems, "problemFilesGridView");
  ASSERT_NE(table, nullptr);
  // An assertion and not an expectation, because the checks below read rows 0 and 1.
  ASSERT_EQ(table->model()->rowCount(), 2);
  // The cell holds the file name alone; the folder part of docs/report.pdf appears in the tooltip,
  // joined to the sync folder.
  EXPECT_EQ(table->model()->data(table->model()->index(0, 0)).toString().toStdString(), "report.pdf");
  // The tooltip is asked of the program through the model.
  EXPECT_EQ(table->model()->data(table->model()->index(0, 0), Qt::ToolTipRole).toString().toStdString(),
            (home_ / "Quarn Sync" / "docs" / "report.pdf").string());
  // The entry with an empty path has no place on disk to name.
  EXPECT_EQ(table->model()->data(table->model()->index(1, 0), Qt::ToolTipRole).toString().toStdString(), "Unknown path");
  auto* retry = find<QAbstractButton>(problems, "retryButton");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isEnabled());
  EXPECT_TRUE(save_png(problems, "problem_files_window"));
  problems->close();
  toolkit().process_events();
  EXPECT_FALSE(problems->isVisible());

  // The dialog exists from the start but is hidden; top_level() finds it all the same, and the
  // wait below is for it to be shown.
  auto* eol = top_level("m_EolDialogForm");
  ASSERT_NE(eol, nullptr);
  // The dialog as the end-of-life loop shows it.
  ui.start_sync_eol_timer_thread();
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return eol->isVisible(); }));
  EXPECT_EQ(find<QLabel>(eol, "titleLabel")->text().toStdString(), "Urgent Action Required: End of Life for Quarn Sync");
  EXPECT_TRUE(save_png(eol, "eol_dialog"));
  QTest::mouseClick(find<QAbstractButton>(eol, "closeButton"), Qt::LeftButton);
  toolkit().process_events();
  EXPECT_FALSE(eol->isVisible());
}

// Without a notification area (a plain desktop session) the Status tab is where sync is paused and
// resumed and where the problem files are opened; each control says what it does.
TEST_F(QtPanesTest, TheStatusTabPausesAndOpensTheProblemFilesWithoutATray) {
  WinUIManager& ui = make_synced_with_two_problems();
  ui.show_window();
  QWidget* window = top_level("QuarnSyncMainForm");
  ASSERT_NE(window, nullptr);
  // The Status page can be up before the count of problem files has reached its button, so the
  // button gets a wait of its own further down.
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return window->isVisible() && shown_page() == "StatusPane"; }));
  auto* toggle = find<QAbstractButton>(window, "PauseResumeToggleButton");
  auto* problems_button = find<QAbstractButton>(window, "ProblemFilesButton");
  auto* line_one = find<QLabel>(window, "CurrentStatusDescriptionLineOne");
  ASSERT_TRUE(toggle && problems_button && line_one);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_EQ(toggle->text().toStdString(), "Pause Syncing");
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return problems_button->isVisible(); }));
  EXPECT_EQ(problems_button->text().toStdString(), "Show 2 Problem Files...");
  EXPECT_TRUE(save_png(window, "status_pane_with_problems"));

  QTest::mouseClick(problems_button, Qt::LeftButton);
  QWidget* problems = top_level("m_ProblemFilesForm");
  ASSERT_NE(problems, nullptr);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return problems->isVisible(); }));
  problems->close();
  toolkit().process_events();

  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(log_.contains("app.pause_sync"));
  // The click only has to reach the application, which is a fake here; the test itself then
  // reports the new status, and the label and the toggle are expected to follow that report.
  post_status(Status::PAUSED);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return line_one->text() == QLatin1String("Sync is paused"); }))
      << line_one->text().toStdString();
  // Unchecked now stands for paused, and the text names what the next click does, not the present
  // state.
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(toggle->text().toStdString(), "Resume Syncing");
  EXPECT_TRUE(save_png(window, "status_pane_paused"));

  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(log_.contains("app.resume_sync"));
  post_status(Status::COMPLETE);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return toggle->isChecked(); }));
  EXPECT_EQ(toggle->text().toStdString(), "Pause Syncing");
  EXPECT_NE(line_one->text().toStdString(), "Sync is paused");

  // Once every problem is gone the button goes too.
  problems_->set({});
  // The last status was already COMPLETE, so the test passes through SCANNING to make the next
  // COMPLETE a real change, as a new round of syncing would.
  post_status(Status::SCANNING);
  post_status(Status::COMPLETE);
  EXPECT_TRUE(process_events_until(toolkit(), [&] { return !problems_button->isVisible(); }));
}

// The tray's status line and icon agree with the problem count: no "Files Synced" beside the error
// line, and the alert icon while there are problem files.
TEST_F(QtPanesTest, TheTrayStatusLineAndIconFollowTheProblemCount) {
  WinUIManager& ui = make_synced_with_two_problems();
  // The menu is a top-level widget of its own and exists even where no notification area can show
  // it. The cast gives null if the name belongs to a widget of another class.
  auto* menu = qobject_cast<QMenu*>(top_level("trayMenu"));
  ASSERT_NE(menu, nullptr);
  const auto action = [&](const char* identifier) { return menu->findChild<QAction*>(QString::fromLatin1(identifier)); };
  ASSERT_TRUE(action("SYNC_STATE") && action("ALERT"));

  struct Expected {
    std::string icon;
    bool sync_state_visible;
    bool alert_visible;
  };
  // Icon and both menu lines have to agree in the same round of the wait; a moment in which only
  // some of them have changed does not count.
  const auto shows = [&](const Expected& expected) {
    return process_events_until(toolkit(), [&] {
      return ui.main_form().tray_icon().icon_name() == expected.icon &&
             action("SYNC_STATE")->isVisible() == expected.sync_state_visible &&
             action("ALERT")->isVisible() == expected.alert_visible;
    });
  };
  // The status posted is COMPLETE, yet the two problem files win: the alert icon shows and the
  // error line takes the place of the status line.
  EXPECT_TRUE(shows({"toolbar_alert", false, true})) << ui.main_form().tray_icon().icon_name();
  EXPECT_EQ(action("ALERT")->text().toStdString(), "Error Syncing 2 Files...");

  problems_->set({});
  post_status(Status::SCANNING);
  // With the list empty the same two lines change places, first under the syncing icon and then
  // under the synced one.
  EXPECT_TRUE(shows({"toolbar_syncing", true, false})) << ui.main_form().tray_icon().icon_name();
  post_status(Status::COMPLETE);
  EXPECT_TRUE(shows({"toolbar_synced", true, false})) << ui.main_form().tray_icon().icon_name();
  EXPECT_EQ(action("SYNC_STATE")->text().toStdString(), "Files Synced");
}

// The problem-files window names its controls, shows each row's whole issue and the folder of the item.
TEST_F(QtPanesTest, TheProblemFilesWindowShowsWholeRowsAndNamesItsControls) {
  WinUIManager& ui = make_synced_with_two_problems();
  ui.handle_show_problem_files();
  QWidget* problems = top_level("m_ProblemFilesForm");
  ASSERT_NE(problems, nullptr);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return problems->isVisible(); }));
  auto* retry = find<QAbstractButton>(problems, "retryButton");
  auto* dependencies = find<QAbstractButton>(problems, "showDependencies");
  auto* table = find<QTableView>(problems, "problemFilesGridView");
  ASSERT_TRUE(retry && dependencies && table);
  EXPECT_EQ(retry->text().toStdString(), "Retry All");
  EXPECT_FALSE(dependencies->text().isEmpty());
  EXPECT_FALSE(dependencies->isChecked());
  // Cells and sizes are read only once both rows are in the model.
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return table->model()->rowCount() == 2; }));

  // Reads the text from the model by its logical column, so the answers stay the same wherever the
  // header places that column.
  const auto cell = [&](int row, int column) { return table->model()->data(table->model()->index(row, column)).toString(); };
  EXPECT_EQ(cell(0, ProblemFilesGrid::kFileNameColumn).toStdString(), "report.pdf");
  EXPECT_EQ(cell(0, ProblemFilesGrid::kFolderColumn).toStdString(), (home_ / "Quarn Sync" / "docs").string());
  // Without a path the folder cell stays empty, unlike the tooltip, which says "Unknown path".
  EXPECT_EQ(cell(1, ProblemFilesGrid::kFolderColumn).toStdString(), "");
  // The folder is seen beside the name, before the issue.
  QHeaderView* header = table->horizontalHeader();
  // visualIndex() gives the place on screen and not the number in the model. The folder may
  // therefore have a higher model number than the issue in column 1 and still stand to the left of
  // it.
  EXPECT_LT(header->visualIndex(ProblemFilesGrid::kFileNameColumn), header->visualIndex(ProblemFilesGrid::kFolderColumn));
  EXPECT_LT(header->visualIndex(ProblemFilesGrid::kFolderColumn), header->visualIndex(1));
  // Every row is as tall as its text needs at the width it has, and no column but the issue is
  // narrower than its text.
  const QAbstractItemView* view = table;  // where the size hints are public
  for (int row = 0; row < 2; ++row) {
    EXPECT_GE(table->rowHeight(row), view->sizeHintForRow(row)) << "row " << row;
  }
  // Column 1, the issue, is left out: it may be narrower than its text, and the row height checked
  // above makes up for that.
  for (int column : {0, 2, 3, 4}) {
    EXPECT_GE(table->columnWidth(column), view->sizeHintForColumn(column)) << "column " << column;
  }
  EXPECT_TRUE(save_png(problems, "problem_files_window_rows"));

  // On the box itself: the check box's widget is wider than its box and text.
  QTest::mouseClick(dependencies, Qt::LeftButton, {}, QPoint(6, dependencies->height() / 2));
  toolkit().process_events();
  EXPECT_TRUE(dependencies->isChecked());
}

// The welcome pane says where the files will go; the folder-choice pane captions its fields and its
// buttons say where they lead.
TEST_F(QtPanesTest, TheWelcomePaneNamesTheFolderAndTheFolderChoicePaneLabelsItsFields) {
  WinUIManager& ui = make();
  ui.start_welcome_tour();
  QWidget* window = top_level("QuarnSyncMainForm");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return window->isVisible() && shown_page() == "welcomeViewUserControl"; }));
  // Searched below the welcome page, so that a label of the same name elsewhere in the window does
  // not match.
  auto* folder = find<QLabel>(find<QWidget>(window, "welcomeViewUserControl"), "syncFolderLabel");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->text().toStdString(), "Your files will sync to " + (home_ / "Quarn Sync").string());
  EXPECT_TRUE(save_png(window, "welcome_pane_folder"));

  QTest::mouseClick(find<QAbstractButton>(window, "customizeFolderSettingsButton"), Qt::LeftButton);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return shown_page() == "FolderSettingsPanel"; }));
  QWidget* panel = find<QWidget>(window, "FolderSettingsPanel");
  for (const char* field : {"UsernameLabel", "UserEmailLabel", "QuarnDocumentsPathLabel"}) {
    SCOPED_TRACE(field);
    auto* label = find<QLabel>(panel, field);
    ASSERT_NE(label, nullptr);
    // The caption is the form row's label beside the field.
    QLabel* caption = nullptr;
    // A buddy link leads from the caption to its field and cannot be followed backwards, so all
    // labels of the panel are tried until one points at this field. No match leaves the caption
    // null and stops the test.
    for (auto* candidate : panel->findChildren<QLabel*>()) {
      if (candidate->buddy() == label) caption = candidate;
    }
    ASSERT_NE(caption, nullptr);
    EXPECT_FALSE(caption->text().isEmpty());
    EXPECT_TRUE(caption->isVisible());
  }
  EXPECT_EQ(find<QAbstractButton>(panel, "SelectFolderButton")->text().toStdString(), "Change Folder...");
  EXPECT_EQ(find<QAbstractButton>(panel, "BackButton")->text().toStdString(), "Back");
  EXPECT_EQ(find<QAbstractButton>(panel, "ContinueButton")->text().toStdString(), "Use This Folder");
  EXPECT_TRUE(save_png(window, "folder_choice_pane_fields"));
  QTest::mouseClick(find<QAbstractButton>(panel, "ContinueButton"), Qt::LeftButton);
  // Accepting the folder leads back to the welcome page, where syncing is then started.
  EXPECT_TRUE(process_events_until(toolkit(), [&] { return shown_page() == "welcomeViewUserControl"; }));
}

// Asked to show the window at start (-x, --maximized), the program shows it maximised.
TEST_F(QtPanesTest, AskedToShowAtStartTheWindowComesUpMaximised) {
  WinUIManager& ui = make(/*shown_at_start=*/true);
  ui.start_syncing();
  post_status(Status::COMPLETE);
  QWidget* window = top_level("QuarnSyncMainForm");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return window->isVisible(); }));
  EXPECT_TRUE(window->windowState().testFlag(Qt::WindowMaximized));
}

// Without a notification area to bring it up, a signed-in start shows the window (not maximised).
TEST_F(QtPanesTest, WithoutATrayASignedInStartShowsTheWindow) {
  WinUIManager& ui = make();
  // Where a notification area exists the window may stay hidden at a signed-in start, so there is
  // nothing to check.
  if (ui.main_form().tray_icon().is_available()) GTEST_SKIP() << "this desktop has a notification area";
  ui.start_syncing();
  post_status(Status::COMPLETE);
  QWidget* window = top_level("QuarnSyncMainForm");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return window->isVisible() && shown_page() == "StatusPane"; }));
  // Tells this case from the start with shown_at_start, where the window comes up maximised.
  EXPECT_FALSE(window->windowState().testFlag(Qt::WindowMaximized));
}

// The icon's tooltip says what the program does, in words.
TEST_F(QtPanesTest, TheTrayIconsTooltipIsTheStatusText) {
  WinUIManager& ui = make();
  ui.start_syncing();
  const std::string app_name = Configuration::get_shared_instance().get_string("client.app_name");
  // Only the start of each tooltip is compared, because the text after "Last synced: " depends on
  // the time of the run.
  const struct {
    std::string_view status;
    std::string tool_tip_start;
  } cases[] = {
      {Status::COMPLETE, app_name + " - Synced - Last synced: "},
      {Status::PAUSED, app_name + " - Sync is paused"},
      {Status::OFFLINE, app_name + " - Not Connected"},
  };
  // One manager goes through all the rows, so the tooltip must also change from one status to the
  // next and not just be right the first time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    post_status(c.status);
    EXPECT_TRUE(process_events_until(toolkit(), [&] {
      return ui.main_form().tray_icon().tool_tip().starts_with(c.tool_tip_start);
    })) << ui.main_form().tray_icon().tool_tip();
  }
}

// A notification area that starts after the program still gets the program's icon.
TEST_F(QtPanesTest, ANotificationAreaThatStartsLaterGetsTheIcon) {
  // Skipped on the offscreen platform; it gets its X server when the test at the end of the file
  // runs this suite again in a child process.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  WinUIManager& ui = make();
  ui.start_syncing();
  post_status(Status::COMPLETE);
  // If a notification area were there already, the check after the fake one starts would prove
  // nothing about a late arrival.
  ASSERT_FALSE(ui.main_form().tray_icon().is_available());
  const std::unique_ptr<testing::FakeSystemTray> tray = testing::FakeSystemTray::start();
  ASSERT_NE(tray, nullptr);
  // The request to dock comes from the program's own icon as events are processed; the test posts
  // no further status to bring it about.
  EXPECT_TRUE(process_events_until(toolkit(), [&] { return tray->dock_requested(); }));
  EXPECT_TRUE(ui.main_form().tray_icon().is_available());
}

// The main window and both of its secondary windows, the problem files and the end-of-life dialog,
// have to be closed, and the application has to be shut down once.
TEST_F(QtPanesTest, TheSessionsEndClosesEveryWindowAndEndsTheProgramInOrder) {
  WinUIManager& ui = make();
  ui.start_syncing();
  post_status(Status::COMPLETE);
  ui.handle_session_end();
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return ui.main_form().is_closed(); }));
  EXPECT_TRUE(ui.main_form().problem_files_form().is_closed());
  EXPECT_TRUE(ui.main_form().eol_dialog_form().is_closed());
  // The counter is atomic and is awaited, because the shutdown need not have happened by the time
  // the windows are closed.
  ASSERT_TRUE(process_events_until(toolkit(), [&] { return app_.shutdowns.load() == 1; }));
  // The quit sequence's closing of the windows, queued for the UI thread, finds them closed.
  toolkit().process_events();
  // Closing a second time must change nothing.
  EXPECT_TRUE(ui.main_form().is_closed());
}

// The same tests on a real X server, in a child process of this program.
TEST(QtPanesOnXvfbTest, ThePanesWorkOnAPrivateXServer) {
  // Keeps the child from starting a child of its own. The filter below already leaves this test
  // out, as its suite is QtPanesOnXvfbTest and not QtPanesTest; the variable also holds if the
  // filter is widened.
  if (std::getenv("QUARN_UI_PANES_CHILD") != nullptr) GTEST_SKIP() << "already the child";
  // Kept in a local for the whole test, so the server outlives the child that draws on it.
  const std::optional<test_support::XDisplay> x_display = test_support::XDisplay::start();
  if (!x_display) GTEST_SKIP() << "Xvfb is not installed here";
  // A folder of its own keeps the child's pictures from replacing those of the offscreen run,
  // which have the same names.
  const fs::path artifacts = artifacts_dir() / "xvfb";
  // Runs this very executable again, found through Linux's link to the running program. A new
  // process is needed because Qt chooses its platform once, when the application object is
  // created.
  const test_support::ProgramResult result = test_support::run_program(
      fs::read_symlink("/proc/self/exe").string(), {"--gtest_filter=QtPanesTest.*"},
      {{"DISPLAY", x_display->display()},
       {"QT_QPA_PLATFORM", "xcb"},
       {"QUARN_UI_PANES_CHILD", "1"},
       {"QUARN_TEST_ARTIFACTS_DIR", artifacts.string()}});
  // The child's output is printed on failure, since its single exit code does not say which of its
  // tests failed.
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // These are the names that the tests above pass to save_png(); a picture added or renamed there
  // has to be changed here too.
  for (const char* name : {"status_pane", "settings_pane", "help_pane", "welcome_pane", "folder_choice_pane",
                           "problem_files_window", "eol_dialog", "status_pane_with_problems", "status_pane_paused",
                           "problem_files_window_rows", "welcome_pane_folder", "folder_choice_pane_fields"}) {
    EXPECT_TRUE(fs::exists(artifacts / (std::string(name) + ".png"))) << name;
  }
}

}  // namespace
}  // namespace quarn::ui
