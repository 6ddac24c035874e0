// The UI manager's platform-neutral part over recording panes: the documented event sequences and
// their pane switches, the sign-in and sign-out paths, retry all, opening the folder, the progress
// timer, the quit sequence, and events the state machine refuses.
#include "app/ui/ui_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/authentication_notifications.h"
#include "app/sync_app_notification.h"
#include "app/ui/modal_alert.h"
#include "app/ui/question/desktop_alert_center_new.h"
#include "recording_ui.h"
#include "support/configuration_fixture.h"
#include "support/notification_recorder.h"
#include "support/recording_app_metric_sink.h"
#include "ui_manager_fakes.h"
#include "util/sync_app_status_notification.h"

namespace quarn::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using E = UiManagerEvent;
using S = UiManagerState;
using Status = SyncAppStatusValue;
using testing::CallLog;

// Questions are not shown in these tests.
struct NoAlertHost final : IWindowsDesktopAlertDelegate {
  void show_desktop_alert(const DesktopAlert&, TrayIcon::ToolTipIcon) override {}
  Form* get_windows_form() override { return nullptr; }
};

// The neutral UI manager with recording panes: a pane switch is recorded as it is asked for.
class TestUIManager final : public BaseUIManager {
 public:
  // Keeps references to the log and the dispatcher, so both have to outlive the manager. The
  // fixture sees to that by declaring its manager last.
  TestUIManager(UIManagerApp& app, CallLog& log, Dispatcher& dispatcher, UIManagerOptions options)
      : BaseUIManager(app, std::move(options)), log_(log), dispatcher_(dispatcher) {
    // Has to run here and not in the base constructor: the create_ functions below are virtual and
    // reach this class only once the base part is built. They also read log_ and dispatcher_,
    // which are set by now.
    build_controllers();
  }
  // The worker threads are joined while this class's overrides and members still exist. Left to
  // the base destructor, a thread still running could call an override of an object already partly
  // destroyed.
  ~TestUIManager() override { join_threads(); }

  // Reads main_, which create_main_view_controller() fills while build_controllers() runs, so it
  // must not be called before that.
  bool is_visible() const override { return main_->is_window_visible(); }
  void start_views() { initialize_views(); }
  testing::FakeMainView& main() { return *main_; }
  using BaseUIManager::start_sync_on_separate_thread;

 protected:
  // Records the request and leaves the fake main window as it is, so is_visible() does not follow
  // it. A test that needs a shown window calls set_window_visibility() on main() instead.
  void set_is_visible(bool is_visible) override {
    log_.add(std::string("set_is_visible(") + (is_visible ? "true" : "false") + ")");
  }
  // The tests compare this text exactly, as in "pane(MainPane, minimized=true)", and panes() picks
  // it out by its "pane(" prefix. A change of format has to be made in all three places.
  void do_transition_to_pane(std::string_view pane, bool minimized) override {
    log_.add("pane(" + std::string(pane) + ", minimized=" + (minimized ? "true" : "false") + ")");
  }
  std::shared_ptr<LoginViewController> create_login_view_controller() override {
    return std::make_shared<testing::FakeLoginView>(log_);
  }
  // The base class receives the same object that main_ holds. Keeping the typed pointer here lets
  // main() and is_visible() reach the fake without a cast.
  std::shared_ptr<MainViewController> create_main_view_controller() override {
    main_ = std::make_shared<testing::FakeMainView>(log_, dispatcher_);
    return main_;
  }
  std::shared_ptr<FolderSettingsViewController> create_folder_settings_view_controller() override {
    return std::make_shared<testing::FakeFolderSettings>(log_);
  }
  std::shared_ptr<WelcomeViewController> create_welcome_view_controller() override {
    return std::make_shared<testing::FakeWelcome>(log_);
  }
  std::shared_ptr<EolDialogWindowController> create_eol_dialog_window_controller() override {
    return std::make_shared<testing::FakeEolDialog>(log_);
  }
  std::shared_ptr<ProblemFilesWindowController> create_problem_files_window_controller() override {
    return std::make_shared<testing::FakeProblemFiles>(log_);
  }
  // The alert center is the real class; only its host is replaced, by one that drops what it is
  // asked to show.
  std::shared_ptr<DesktopAlertCenterNew> create_desktop_alert_center() override {
    return std::make_shared<DesktopAlertCenterNew>(std::make_shared<NoAlertHost>());
  }

 private:
  CallLog& log_;
  Dispatcher& dispatcher_;
  std::shared_ptr<testing::FakeMainView> main_;
};

class UIManagerTest : public test_support::ConfigurationTest {
 protected:
  // app_ takes log_ by reference, which works because log_ is declared first. The metric sink is
  // installed before a test can build a manager, so metrics from the first call on are recorded.
  UIManagerTest() : app_(log_) {
    metrics_ = std::make_shared<test_support::RecordingAppMetricSink>();
    set_app_metric_sink(metrics_);
  }
  ~UIManagerTest() override {
    // The manager goes first, because its destructor joins threads that may still use the app, the
    // log or the metric sink. Clearing the sink before that would let a late metric miss the
    // recorder.
    ui_.reset();
    set_app_metric_sink(nullptr);
  }

  // The UI manager; `drive_mode` for the drive mode.
  TestUIManager& make(bool drive_mode = false, UIManagerOptions options = {}) {
    // The parameter wins over whatever drive_mode the passed options hold. The callbacks set below
    // are replaced as well, while sync_directory is filled in only if the caller left it empty;
    // homepage and progress_period pass through untouched.
    options.drive_mode = drive_mode;
    options.without_shell_services = true;
    // Captures the fixture and not the value, so a test can change sync_directory_ after make()
    // and the manager sees the change at its next call.
    if (!options.sync_directory) options.sync_directory = [this] { return sync_directory_; };
    options.user_info_texts = [] { return std::pair<std::string, std::string>{"Ada L", "ada@example.com"}; };
    options.open_folder = [this](const std::string& folder) { log_.add("open_folder(" + folder + ")"); };
    options.open_url = [this](const std::string& url) { log_.add("open_url(" + url + ")"); };
    // Stands in for the modal box: it records the question and at once returns next_answer_ as it
    // is at that moment. A test chooses the button by setting next_answer_ before the call that
    // asks.
    options.show_alert = [this](std::string_view message, std::string_view title, std::string_view type, Form*) {
      log_.add("alert(" + std::string(type) + ", " + std::string(title) + ", " + std::string(message) + ")");
      return next_answer_;
    };
    // The new manager is built before the assignment destroys an earlier one, so for a moment both
    // exist. Tests that call make() in a loop therefore reset ui_ at the end of each round.
    ui_ = std::make_unique<TestUIManager>(app_, log_, ui_thread_.dispatcher(), std::move(options));
    return *ui_;
  }

  // Needs make() first, since ui_ is null until then. The question handler does nothing.
  void run_ui(bool minimized) {
    ui_->run_ui([](const UserMessage&, const QuestionResult&) {}, oracle_, minimized);
  }

  // Returns the lines that concern the screen and then empties the whole log, including the lines
  // it left out. Each call thus covers what happened since the previous clearing, and any check on
  // an "app." line has to come before it. Some tests call it just to discard the lines of their
  // setup.
  std::vector<std::string> panes() {
    std::vector<std::string> lines;
    for (const auto& line : log_.lines()) {
      if (line.starts_with("pane(") || line.starts_with("set_is_visible") || line.starts_with("login.") ||
          line.starts_with("folder.")) {
        lines.push_back(line);
      }
    }
    log_.clear();
    return lines;
  }

  // Builds a detail that agrees with the status. LOGGED_OUT is written both ways, so the default's
  // value does not matter; SETUP gets no flag of its own. For IN_PROGRESS the detail has
  // LOGGED_OUT false and IN_PROGRESS true, for LOGGED_OUT just that flag true.
  void post_status(std::string_view status) {
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(Status::LOGGED_OUT, status == Status::LOGGED_OUT);
    if (status != Status::SETUP && status != Status::LOGGED_OUT) detail.set_flag(status, true);
    // Set before the notification goes out, so that a handler asking the app reads the status it
    // is being told about. data() drops the length, so the view must cover a whole null-terminated
    // string.
    app_.status = status.data();
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
  }

  // The order of these members matters: log_ comes before app_, which refers to it, and ui_ comes
  // last, so it would be the first to be destroyed.
  CallLog log_;
  testing::FakeUIManagerApp app_;
  testing::RecordingUi ui_thread_;
  Oracle oracle_;
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics_;
  // std::nullopt stands for a folder that is not set yet.
  std::optional<std::string> sync_directory_ = "/home/ada/Quarn Sync";
  std::string_view next_answer_ = AlertBoxButton::DefaultButton;
  std::unique_ptr<TestUIManager> ui_;
};

// Follows the states LOGGED_IN, UPDATING and SYNCING. No pane is switched on sign-in; the first
// switch comes with the update.
TEST_F(UIManagerTest, StoredCredentialsGoThroughTheUpdateToSyncingAndAHiddenStartHidesTheWindow) {
  TestUIManager& ui = make();
  run_ui(/*minimized=*/true);
  EXPECT_EQ(ui.state(), S::LOGGED_IN);
  EXPECT_THAT(panes(), ElementsAre("set_is_visible(false)"));
  ui.start_views();
  // "SyncAppThread" has signed in: the second LOGIN_COMPLETED changes nothing on screen.
  NotificationCenter::get_shared_instance().notify(UserLoggedInNotification("7", "FakeEnterpriseID"));
  // Checked ahead of panes(), which would clear this line from the log.
  EXPECT_TRUE(log_.contains("app.move_aside_previous_users_folder"));
  EXPECT_THAT(panes(), IsEmpty());
  // Here false is the value that moves the manager to UPDATING; true follows before syncing
  // starts.
  ui.set_synchronous_updating_state(false);
  EXPECT_EQ(ui.state(), S::UPDATING);
  // The updating page keeps the window's visibility (hidden: minimized).
  EXPECT_THAT(panes(), ElementsAre("pane(LoginPane, minimized=true)", "login.navigate_to_updating_resource"));
  ui.set_synchronous_updating_state(true);
  ui.start_syncing();
  EXPECT_EQ(ui.state(), S::SYNCING);
  EXPECT_THAT(panes(), ElementsAre("pane(MainPane, minimized=true)"));
  EXPECT_EQ(ui.current_view(), PaneTypes::MainPane);
}

// Runs the whole first sign-in: sign-in pane, update, welcome tour, folder choice, sync. The
// sign-in and welcome panes ask for minimized=false despite the hidden start, since the user has
// to act there, while the updating page in between still asks for minimized=true.
TEST_F(UIManagerTest, WithoutAStoredSessionTheSignInPaneIsShownEvenForAHiddenStart) {
  app_.refresh_token = false;
  TestUIManager& ui = make();
  run_ui(/*minimized=*/true);
  EXPECT_EQ(ui.state(), S::NOT_LOGGED_IN);
  EXPECT_THAT(panes(), ElementsAre("pane(LoginPane, minimized=false)", "login.navigate_to_login_url"));
  // The code exchange's UserLoggedInNotification, then complete_authentication's own event.
  NotificationCenter::get_shared_instance().notify(UserLoggedInNotification("7", "FakeEnterpriseID"));
  EXPECT_EQ(ui.state(), S::LOGGED_IN);
  ui.set_synchronous_updating_state(false);
  ui.set_synchronous_updating_state(true);
  ui.start_welcome_tour();
  EXPECT_THAT(panes(), ElementsAre("pane(LoginPane, minimized=true)", "login.navigate_to_updating_resource",
                                   "pane(WelcomePane, minimized=false)"));
  // The tour's folder choice, twice, then the start of sync.
  for (int i = 0; i < 2; ++i) {
    // Each round goes from WELCOMING to SELECTING_FOLDER and back, and records three lines: the
    // user texts, the configuration pane, the welcome pane. The second round shows that closing
    // the folder pane leaves nothing behind that blocks another visit, hence six lines below.
    ui.customize_folder_settings();
    EXPECT_EQ(ui.state(), S::SELECTING_FOLDER);
    EXPECT_FALSE(ui.handle_folder_settings_close());
    EXPECT_EQ(ui.state(), S::WELCOMING);
  }
  EXPECT_THAT(panes(), ElementsAre("folder.set_user_info_text_fields(Ada L, ada@example.com)",
                                   "pane(ConfigurationPane, minimized=false)", "pane(WelcomePane, minimized=false)",
                                   "folder.set_user_info_text_fields(Ada L, ada@example.com)",
                                   "pane(ConfigurationPane, minimized=false)", "pane(WelcomePane, minimized=false)"));
  ui.start_syncing();
  EXPECT_EQ(ui.state(), S::SYNCING);
}

TEST_F(UIManagerTest, TheDriveModePreparesTheMainPaneHiddenWhateverTheWindow) {
  TestUIManager& ui = make(/*drive_mode=*/true);
  run_ui(/*minimized=*/false);
  // The window is made visible so that minimized=true in the result cannot come from a hidden
  // window; it has to come from the drive mode.
  ui.main().set_window_visibility(true);
  panes();
  ui.start_syncing();
  EXPECT_THAT(panes(), ElementsAre("pane(MainPane, minimized=true)"));
}

// Signing out is a change of state alone. The state goes from SYNCING to NOT_LOGGED_IN with no
// pane line, and the sign-in pane appears only after handle_login().
TEST_F(UIManagerTest, ASignOutWhileSyncingLeavesTheScreenAloneAndOnlyTheMenuShowsTheSignInPane) {
  TestUIManager& ui = make();
  run_ui(false);
  ui.start_syncing();
  panes();
  post_status(Status::LOGGED_OUT);
  EXPECT_EQ(ui.state(), S::NOT_LOGGED_IN);
  EXPECT_THAT(panes(), IsEmpty());
  // Logged out again (a self-transition): nothing either.
  post_status(Status::LOGGED_OUT);
  EXPECT_THAT(panes(), IsEmpty());
  // The menu's sign-in loads the sign-in page, and leaves a background sign-in free to start sync.
  ui.handle_login();
  EXPECT_FALSE(app_.deferred);
  EXPECT_THAT(panes(), ElementsAre("pane(LoginPane, minimized=false)", "login.navigate_to_login_url"));
}

TEST_F(UIManagerTest, SigningInFromTheMenuAfterAStoredSessionWasRenewedDoesNothing) {
  TestUIManager& ui = make();
  run_ui(false);
  ui.start_syncing();
  panes();
  // With a renewed session, handle_login() has nothing to ask the user: the state stays SYNCING
  // and no sign-in page is loaded.
  app_.renewed_session = true;
  ui.handle_login();
  EXPECT_FALSE(app_.deferred);
  EXPECT_EQ(ui.state(), S::SYNCING);
  EXPECT_THAT(panes(), IsEmpty());
}

TEST_F(UIManagerTest, ASignOutWhileChoosingTheFolderGoesBackToTheWelcomePaneAndSignsOutWithoutThrowing) {
  TestUIManager& ui = make();
  run_ui(false);
  ui.start_welcome_tour();
  ui.customize_folder_settings();
  // Asserted, not just expected: a sign-out from another state would not exercise the refused
  // event that this test is about.
  ASSERT_EQ(ui.state(), S::SELECTING_FOLDER);
  // The poster of the status notification sees nothing of the refusal.
  EXPECT_NO_THROW(post_status(Status::LOGGED_OUT));
  EXPECT_EQ(ui.state(), S::NOT_LOGGED_IN);
  // Any other refused event leaves the state as it is.
  EXPECT_NO_THROW(ui.start_welcome_tour());
  EXPECT_EQ(ui.state(), S::NOT_LOGGED_IN);
}

// The failure leads to app.logout(false) in two of three cases. Without a token and without an
// earlier renewer, the sign-in pane is already up and stays. With an earlier renewer, or while
// syncing with a stored token, the app is logged out.
TEST_F(UIManagerTest, ASessionRenewalFailureKeepsTheSignInPaneOnlyWhereItIsShownWithoutAnEarlierRenewer) {
  struct Case {
    bool refresh_token;
    bool previous_renewer;
    bool restarts;
  };
  for (const Case& c : std::vector<Case>{{false, false, false}, {false, true, true}, {true, false, true}}) {
    log_.clear();
    // The fake's answers are set before run_ui(), which picks the starting state from them.
    app_.refresh_token = c.refresh_token;
    app_.previous_renewer = c.previous_renewer;
    TestUIManager& ui = make();
    run_ui(false);
    if (c.refresh_token) ui.start_syncing();
    NotificationCenter::get_shared_instance().notify(SessionRenewalFailureNotification());
    EXPECT_EQ(log_.contains("app.logout(false)"), c.restarts) << c.refresh_token << c.previous_renewer;
    if (!c.restarts) {
      EXPECT_EQ(ui.state(), S::NOT_LOGGED_IN);
    }
    // Destroyed before the next round, so that the next failure notification is handled by one
    // manager only.
    ui_.reset();
  }
}

// COMPLETE, ERROR and PAUSED post the retry notification, and PAUSED also resumes sync. The other
// four statuses do neither.
TEST_F(UIManagerTest, RetryAllActsByTheStatus) {
  struct Case {
    std::string_view status;
    bool retried;
    bool resumed;
  };
  TestUIManager& ui = make();
  for (const Case& c : std::vector<Case>{{Status::COMPLETE, true, false},
                                         {Status::ERROR, true, false},
                                         {Status::PAUSED, true, true},
                                         {Status::OFFLINE, false, false},
                                         {Status::IN_PROGRESS, false, false},
                                         {Status::SCANNING, false, false},
                                         {Status::LOGGED_OUT, false, false}}) {
    SCOPED_TRACE(std::string(c.status));
    // Made anew in each round, so its count starts at zero and is 0 or 1 for this status alone.
    test_support::NotificationRecorder<ProblemFilesRetryAllNotification> retries;
    log_.clear();
    // Written straight into the app with no notification posted: handle_retry_all() goes by the
    // status the app reports when it is called.
    app_.status = c.status.data();
    ui.handle_retry_all();
    EXPECT_EQ(retries.count(), c.retried ? 1u : 0u);
    EXPECT_EQ(log_.contains("app.resume_sync"), c.resumed);
  }
  std::size_t resume_metrics = 0;
  for (const AppMetric& metric : metrics_->metrics()) {
    if (metric.metric_type == "RESUME" && metric.module == "ui_manager") ++resume_metrics;
  }
  // PAUSED is the one case of the seven that resumes, so the sum over all rounds is 1.
  EXPECT_EQ(resume_metrics, 1u);
}

TEST_F(UIManagerTest, OpeningTheFolderBeforeItIsSetShowsTheNotReadyAlertAndOpensNothing) {
  TestUIManager& ui = make();
  // Takes effect although the manager is already built, because the callback reads this field at
  // each call.
  sync_directory_ = std::nullopt;
  ui.handle_open_folder();
  EXPECT_THAT(log_.lines(), ElementsAre("alert(INFORMATIONAL, Quarn Sync folder not ready, The Quarn Sync folder is "
                                        "not ready yet. Please try again.)"));
  log_.clear();
  sync_directory_ = "/home/ada/Quarn Sync";
  ui.handle_open_folder();
  EXPECT_THAT(log_.lines(), ElementsAre("open_folder(/home/ada/Quarn Sync)"));
}

TEST_F(UIManagerTest, SigningOutAsksFirstAndOnlyTheDefaultButtonSignsOut) {
  TestUIManager& ui = make();
  // The refusal comes first, while the log holds no logout line. In the opposite order the absence
  // check would meet the line left by the accepted one.
  next_answer_ = AlertBoxButton::SecondButton;
  ui.handle_logout();
  EXPECT_FALSE(log_.contains("app.logout(true)"));
  next_answer_ = AlertBoxButton::DefaultButton;
  ui.handle_logout();
  EXPECT_TRUE(log_.contains("app.logout(true)"));
  EXPECT_TRUE(log_.contains("alert(LOGOUT_CANCEL, Are you sure you want to log out?, Your files will remain on this "
                            "computer but will no longer be synced to Quarn.)"));
}

TEST_F(UIManagerTest, TheSitesAndThePreferencesOpenWhereTheSettingsSay) {
  // The empty braces give false for drive_mode, so the mirror mode is kept and the options can be
  // passed as second argument.
  TestUIManager& ui = make({}, UIManagerOptions{.homepage = [] { return std::string(); }});
  ui.handle_open_site();
  ui.handle_quarn_support();
  ui.handle_preferences();
  ui.handle_help();
  ui.handle_show_problem_files();
  // The expected addresses are read from the shared configuration, so the test holds whatever they
  // are set to. The order of the lines is that of the five calls above.
  const auto& config = Configuration::get_shared_instance();
  EXPECT_THAT(log_.lines(), ElementsAre("open_url(" + config.get_string("contact.url.quarn_default_homepage") + ")",
                                        "open_url(" + config.get_string("contact.url.knowledgebase") + ")",
                                        "main.switch_to_status_tab", "main.switch_to_help_tab",
                                        "problems.show_window"));
}

// handle_quit() has finished the sequence when it returns: the count is read straight after it,
// with no thread to join.
TEST_F(UIManagerTest, QuittingInTheMirrorModeAsksNothingAndRunsTheQuitSequence) {
  TestUIManager& ui = make();
  run_ui(false);
  ui.handle_quit();
  EXPECT_EQ(app_.shutdowns.load(), 1);
  EXPECT_FALSE(log_.contains("alert(OK_CANCEL, Are you sure you want to quit?, )"));
  // The subscriptions are gone: a later shutdown request and sign-out reach nothing.
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification(true));
  EXPECT_EQ(app_.shutdowns.load(), 1);
  bool user_quit = false;
  for (const AppMetric& metric : metrics_->metrics()) user_quit |= metric.metric_type == "USER_QUIT";
  EXPECT_TRUE(user_quit);
}

// Unlike handle_quit(), the request runs the sequence on a thread of its own. The log and the
// count are read after ui_ is reset, because before that join the shutdown may not have happened
// yet.
TEST_F(UIManagerTest, AShutdownRequestRunsTheQuitSequenceWithItsReason) {
  make();
  run_ui(false);
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification(true));
  // A second request while the first is carried out does nothing more.
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification(true));
  ui_.reset();  // joins "QuitSequenceThread"
  EXPECT_TRUE(log_.contains("app.shutdown(true)"));
  EXPECT_EQ(app_.shutdowns.load(), 1);
}

TEST_F(UIManagerTest, TheProgressTimerRunsExactlyWhileInProgressAndCompleteNeverWaitsForIt) {
  // A stop that joined would wait for as long as a join may: longer than any test runs.
  Configuration::get_shared_instance().set("client.thread_wait_timeout", 3600);
  // With a period of a millisecond the first refresh comes almost at once.
  TestUIManager& ui = make({}, UIManagerOptions{.progress_period = Seconds(0.001)});
  run_ui(false);
  ui.start_views();
  // Armed before IN_PROGRESS is posted; later, the first refresh could already have slipped past.
  ui.main().hold_next_refresh(std::this_thread::get_id());
  post_status(Status::IN_PROGRESS);
  EXPECT_TRUE(ui.progress_timer_running());
  // The timer's refresh is under way and cannot end until released.
  ASSERT_TRUE(ui.main().wait_until_refresh_is_held());
  post_status(Status::COMPLETE);
  // The post has returned while the timer's thread is still inside its refresh.
  EXPECT_TRUE(ui.main().refresh_is_held());
  // The timer counts as stopped as soon as the stop is asked for, even though its thread has not
  // left the refresh.
  EXPECT_FALSE(ui.progress_timer_running());
  // Must come before the test ends: the manager's destructor joins its threads and would be kept
  // waiting by a refresh that is still held.
  ui.main().release_refresh();
  // A new stretch of IN_PROGRESS starts a new timer.
  post_status(Status::IN_PROGRESS);
  EXPECT_TRUE(ui.progress_timer_running());
  post_status(Status::PAUSED);
  EXPECT_FALSE(ui.progress_timer_running());
}

TEST_F(UIManagerTest, TheWelcomePaneStartsSyncOnItsOwnThreadWithoutTheTour) {
  TestUIManager& ui = make();
  // The argument arrives as the second one of the app's call, here false. A web sign-in, by
  // contrast, ends in start_sync_and_update_ui(true, true).
  ui.start_sync_on_separate_thread(false);
  ui_.reset();  // joins the thread
  EXPECT_TRUE(log_.contains("app.start_sync_and_update_ui(true, false)"));
}

// An empty code calls the failure handler. A code that is not allowed does nothing at all.
// Otherwise the exchange answer decides: {true, true} signs in and starts sync, {false, false}
// calls the failure handler, and {false, true} does neither, leaving the state at NOT_LOGGED_IN.
TEST_F(UIManagerTest, CompletingAWebSignInExchangesTheCodeAndStartsSyncOrCallsTheFailureHandler) {
  struct Case {
    std::string code;
    bool allowed;
    std::pair<bool, bool> exchange;
    bool failure;
    bool starts;
  };
  for (const Case& c : std::vector<Case>{{"", true, {true, true}, true, false},
                                         {"code-1234", false, {true, true}, false, false},
                                         {"code-1234", true, {true, true}, false, true},
                                         {"code-1234", true, {false, true}, false, false},
                                         {"code-1234", true, {false, false}, true, false}}) {
    SCOPED_TRACE(c.code + (c.allowed ? " allowed" : " not allowed"));
    log_.clear();
    app_.refresh_token = false;
    app_.exchange_answer = c.exchange;
    TestUIManager& ui = make();
    run_ui(false);
    bool failed = false;
    // Both callbacks capture locals of this round by reference. The failure flag is read on the
    // next line, so the handler has to be called before complete_authentication() returns.
    ui.complete_authentication(c.code, "webview2", [&] { failed = true; }, [&] { return c.allowed; });
    EXPECT_EQ(failed, c.failure);
    EXPECT_EQ(ui.state(), c.starts ? S::LOGGED_IN : S::NOT_LOGGED_IN);
    ui_.reset();  // joins "StartSyncThread"
    // These three calls belong together: either all of them are logged or none. They are checked
    // after the join, since the thread may still be adding lines before it.
    EXPECT_EQ(log_.contains("app.start_sync_and_update_ui(true, true)"), c.starts);
    EXPECT_EQ(log_.contains("app.init_persistent_state"), c.starts);
    EXPECT_EQ(log_.contains("app.synchronous_auto_update"), c.starts);
  }
  bool web_success = false;
  for (const AppMetric& metric : metrics_->metrics()) {
    // at() throws if the tag is absent, but it is reached only for this metric type. The tag's
    // value is the second argument given to complete_authentication() above.
    web_success |= metric.metric_type == "LOGIN_WEB_SUCCESS" && metric.extra_tags.at("status") == "webview2";
  }
  EXPECT_TRUE(web_success);
}

// run_ui() is left out on purpose, so the framework flag is still false and asking for the
// provider throws.
TEST_F(UIManagerTest, TheOverlayProviderIsRefusedBeforeTheFrameworkExists) {
  TestUIManager& ui = make();
  EXPECT_FALSE(ui.get_sync_framework_initialized());
  EXPECT_THROW(ui.sync_framework_icon_overlay_provider(), std::invalid_argument);
}

}  // namespace
}  // namespace quarn::ui
