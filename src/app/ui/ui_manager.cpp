/*
 * Drives the windows of the application and answers the tray menu. Application calls,
 * notifications and user commands become events for fire(), and the state machine's enter
 * callbacks switch the panes; data and sync commands are passed on to the application object.
 * build_controllers must run before run_ui, because it creates the views and registers the
 * callbacks that the first event uses. Status changes take a separate path, through
 * initialize_views, to the refreshes and the progress timer. Leaving goes through
 * handle_quit_logic, which takes effect once, and join_threads, which waits a limited time for
 * timers and workers.
 */
#include "app/ui/ui_manager.h"

#include <fmt/format.h>

#include "app/authentication_notifications.h"
#include "app/quarn_authentication.h"
#include "app/sync_app_notification.h"
#include "app/ui/context_menu_service.h"
#include "app/ui/eol_notice_loop.h"
#include "app/ui/icon_overlay_service.h"
#include "app/ui/modal_alert.h"
#include "app/ui/time_remaining.h"
#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "log/performance_analytics.h"
#include "os/shell.h"
#include "remote_logging/metrics_models.h"
#include "sync/core/quarn_result.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "sync/sync_performance_analytics.h"
#include "util/app_metric_sink.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

using E = UiManagerEvent;
using S = UiManagerState;
using Status = SyncAppStatusValue;

Configuration& config() { return Configuration::get_shared_instance(); }

void record_metric(std::string_view type) {
  record_app_metric(AppMetric{.metric_type = std::string(type), .module = std::string(BaseUIManager::kMetricModule)});
}

// Turns the four-valued setting into the form transition_to_pane takes: true hides the window,
// false shows it, and no value keeps its present visibility. ABSENT and KEEP differ: ABSENT takes
// the caller's default, KEEP ignores it.
std::optional<bool> minimized_or(Minimized minimized, std::optional<bool> when_absent) {
  switch (minimized) {
    case Minimized::ABSENT:
      return when_absent;
    case Minimized::KEEP:
      return std::nullopt;
    case Minimized::NO:
      return false;
    case Minimized::YES:
      return true;
  }
  return when_absent;
}

}  // namespace

// Fills each unset hook with a default, so the hooks set here can be called elsewhere without a
// test. Hooks that get no default, such as show_alert and make_eol_loop, are tested where they are
// used.
BaseUIManager::BaseUIManager(UIManagerApp& app, UIManagerOptions options)
    : app_(app),
      options_(std::move(options)),
      drive_mode_(options_.drive_mode.value_or(Environment::is_quarn_desktop())) {
  if (!options_.sync_directory) {
    // The preference is read at each call rather than here, so a folder chosen later is found. An
    // empty path counts as no folder, which handle_open_folder reports to the user as not ready.
    options_.sync_directory = []() -> std::optional<std::string> {
      const std::string path = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().value_or("");
      if (path.empty()) return std::nullopt;
      return path;
    };
  }
  if (!options_.user_info_texts) {
    options_.user_info_texts = [] {
      return std::pair{get_preference(PreferenceKey::DISPLAY_USER_NAME).text().value_or(""),
                       get_preference(PreferenceKey::LOGIN_NAME).text().value_or("")};
    };
  }
  if (!options_.homepage) {
    options_.homepage = [] { return get_preference(PreferenceKey::QUARN_HOMEPAGE).text().value_or(""); };
  }
  if (!options_.open_folder) options_.open_folder = [](const std::string& folder) { os::open_folder(folder); };
  if (!options_.open_url) options_.open_url = [](const std::string& url) { open_url_in_browser(url); };
}

BaseUIManager::~BaseUIManager() { join_threads(); }

// Ends the sources of new work first: the subscriptions go before the timers and workers, since
// their handlers could start more of either. The lists are emptied as they are taken, so a second
// call does not join the same thread again.
void BaseUIManager::join_threads() {
  unsubscribe_run_ui_subscriptions();
  {
    std::optional<Subscription> subscription;
    {
      std::lock_guard lock(subscriptions_mutex_);
      subscription.swap(status_display_subscription_);
    }
    if (subscription) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *subscription);
  }
  if (eol_loop_) eol_loop_->stop();
  std::vector<std::shared_ptr<Thread>> timers;
  {
    std::lock_guard lock(timer_mutex_);
    // A running timer is told to stop here and joined below with the ones stopped earlier, after
    // the mutex has been released.
    if (progress_timer_) {
      progress_timer_->stop_event->set();
      timers.push_back(progress_timer_->thread);
      progress_timer_.reset();
    }
    timers.insert(timers.end(), stopped_timers_.begin(), stopped_timers_.end());
    stopped_timers_.clear();
  }
  for (const auto& timer : timers) {
    // The timed join is called on SyncThread, the type that start_progress_timer's factory
    // creates. The limit holds for each thread, so three that do not end cost up to 15 seconds
    // together.
    if (auto* sync_thread = dynamic_cast<SyncThread*>(timer.get())) sync_thread->join(Seconds(5));
  }
  std::vector<std::shared_ptr<SyncThread>> workers;
  {
    std::lock_guard lock(threads_mutex_);
    // Swapped out under the lock and joined outside it, so a handler still adding a worker is not
    // blocked for the length of the joins.
    workers.swap(workers_);
  }
  for (const auto& worker : workers) worker->join(Seconds(5));
  // The flag is shared with handle_quit_logic: whichever gets here first stops the displayer, and
  // the other skips it.
  if (question_displayer_ && !question_displayer_stopped_.exchange(true)) question_displayer_->stop();
}

void BaseUIManager::build_controllers() {
  login_view_ = create_login_view_controller();
  {
    // Built before the lock is taken, so that the factory may call main_view(), which locks the
    // same mutex.
    auto main_view = create_main_view_controller();
    std::lock_guard lock(window_mutex_);
    main_view_ = std::move(main_view);
  }
  folder_settings_view_ = create_folder_settings_view_controller();
  {
    auto problem_files = create_problem_files_window_controller();
    std::lock_guard lock(window_mutex_);
    problem_files_window_ = std::move(problem_files);
  }
  welcome_view_ = create_welcome_view_controller();
  eol_dialog_ = create_eol_dialog_window_controller();
  if (!options_.without_shell_services) {
    ShellServiceDependencies dependencies{
        .local_items_info_provider = app_.local_items_info_provider(),
        .get_sync_framework_initialized = [this] { return get_sync_framework_initialized(); },
        .get_icon_overlay_provider = [this] { return sync_framework_icon_overlay_provider(); }};
    // A service supplied in the options is moved out of them; otherwise the socket version is
    // made. Neither service is started here: that happens in run_ui's handler for the user's
    // login.
    context_menu_service_ = options_.context_menu_service
                                ? std::move(options_.context_menu_service)
                                : std::make_shared<SocketContextMenuService>(dependencies);
    icon_overlay_service_ = options_.icon_overlay_service
                                ? std::move(options_.icon_overlay_service)
                                : std::make_shared<SocketIconOverlayService>(dependencies.get_sync_framework_initialized,
                                                                             dependencies.get_icon_overlay_provider);
  }
  time_remaining_builder_ = std::make_unique<TimeRemainingStringBuilder>(
      [this] { return time_remaining_to_sync(); }, [this] { return number_of_files_in_process(); });
  register_enter_actions();
}

void BaseUIManager::register_enter_actions() {
  fsm_.register_enter_state_callback(S::NOT_LOGGED_IN, [this](const UiManagerEventRecord& record) {
    // Only the first start opens the login pane from here. A later sign-out enters this state
    // without a pane change, so handle_login and handle_session_renewal_failure switch the pane
    // themselves.
    if (record.src != S::NOT_STARTED) return;
    transition_to_pane(PaneTypes::LoginPane, minimized_or(record.minimized, false));
    login_view_->navigate_to_login_url();
  });
  // Entering this state changes no pane. YES hides the window, and the other values leave its
  // visibility as it is.
  fsm_.register_enter_state_callback(S::LOGGED_IN, [this](const UiManagerEventRecord& record) {
    if (record.minimized == Minimized::YES) set_is_visible(false);
  });
  // The update page is displayed in the login view, hence the login pane; the empty value keeps a
  // hidden window hidden during an update.
  fsm_.register_enter_state_callback(S::UPDATING, [this](const UiManagerEventRecord&) {
    transition_to_pane(PaneTypes::LoginPane, std::nullopt);
    login_view_->navigate_to_updating_resource();
  });
  fsm_.register_enter_state_callback(S::WELCOMING, [this](const UiManagerEventRecord&) {
    transition_to_pane(PaneTypes::WelcomePane, false);
  });
  fsm_.register_enter_state_callback(S::SELECTING_FOLDER, [this](const UiManagerEventRecord&) {
    const auto [display_name, login_name] = options_.user_info_texts();
    // The user's texts are set before the pane is switched, so it does not come up with the
    // previous ones.
    folder_settings_view_->set_user_info_text_fields(display_name, login_name);
    transition_to_pane(PaneTypes::ConfigurationPane, false);
  });
  fsm_.register_enter_state_callback(S::SYNCING, [this](const UiManagerEventRecord& record) {
    // The drive mode's window is the drive itself: the main pane is prepared hidden.
    transition_to_pane(PaneTypes::MainPane, drive_mode_ ? std::optional<bool>(true)
                                                        : minimized_or(record.minimized, std::nullopt));
  });
}

// A refused transition is logged and not passed on, so notification handlers and commands need not
// catch it. Other exceptions still reach the caller.
void BaseUIManager::fire(std::string_view event, Minimized minimized) {
  try {
    fsm_.control(event, minimized);
  } catch (const UiManagerTransitionRefused& refused) {
    QLOG_ERROR("{}; it is handled from the nearest safe state", refused.what());
    // A sign-out while the folder choice is open (a session renewal failure there): the folder
    // choice goes back to the welcome pane, from where the sign-out is allowed.
    if (event == E::LOGOUT && refused.state() == S::SELECTING_FOLDER) {
      try {
        // Both events share one try block: if closing the folder choice is refused, the sign-out
        // is not attempted a second time. The retry keeps the caller's minimized value.
        fsm_.control(E::ROOT_FOLDER_SELECTION_COMPLETED);
        fsm_.control(E::LOGOUT, minimized);
      } catch (const UiManagerTransitionRefused& again) {
        QLOG_ERROR("The sign-out could not be handled either: {}", again.what());
      }
    }
  }
}

void BaseUIManager::run_ui(ModalAlertDisplayer::StoreAnswer store, Oracle& oracle, bool minimized) {
  question_displayer_ = std::make_unique<ModalAlertDisplayer>(std::move(store), oracle, create_desktop_alert_center());
  question_displayer_->start();
  // A stored refresh token is enough to enter the signed-in state at once. The minimized request
  // counts only in that case; without a token the user has to see the login pane, so the event
  // carries NO even when minimized is true.
  if (app_.has_previous_refresh_token()) {
    QLOG_DEBUG("Previous auth session exists...");
    fire(E::LOGIN_COMPLETED, minimized ? Minimized::YES : Minimized::NO);
  } else {
    QLOG_DEBUG("Previous auth session does not exist...");
    fire(E::LOGIN_STARTED, Minimized::NO);
  }
  // The subscriptions follow the start event, so the handlers below act on a state machine that
  // has already been given it.
  auto& center = NotificationCenter::get_shared_instance();
  std::vector<Subscription> subscriptions;
  subscriptions.push_back(center.subscribe<SyncAppStatusNotification>(
      kSubscriber, [this](const SyncAppStatusNotification& notification) {
        // KEEP leaves the window as it is: a sign-out reported by status neither brings up a
        // hidden window nor hides a visible one.
        if (notification.status_has(Status::LOGGED_OUT)) fire(E::LOGOUT, Minimized::KEEP);
      }));
  subscriptions.push_back(center.subscribe<SessionRenewalFailureNotification>(
      kSubscriber, [this](const SessionRenewalFailureNotification&) { handle_session_renewal_failure(); }));
  subscriptions.push_back(center.subscribe<UserLoggedInNotification>(
      kSubscriber, [this](const UserLoggedInNotification&) {
        // The order counts: the previous user's folder is dealt with before the state changes and
        // before the shell services start. Those services are null when the options exclude them.
        app_.move_aside_previous_users_folder();
        fire(E::LOGIN_COMPLETED);
        if (context_menu_service_) context_menu_service_->start_service();
        if (icon_overlay_service_) icon_overlay_service_->start_service();
      }));
  subscriptions.push_back(center.subscribe<RequestSyncShutdownNotification>(
      kSubscriber, [this](const RequestSyncShutdownNotification& notification) {
        // Not inside the delivery: the quit sequence waits for the framework's stop, whose
        // notifications would wait for this delivery's lock.
        const bool due_to_auto_update = notification.due_to_auto_update();
        auto thread = std::make_shared<SyncThread>([this, due_to_auto_update] { handle_quit_logic(due_to_auto_update); },
                                                   "QuitSequenceThread", true);
        {
          std::lock_guard lock(threads_mutex_);
          // Listed before it starts, so join_threads can find the worker from its first moment.
          workers_.push_back(thread);
        }
        thread->start();
      }));
  subscriptions.push_back(center.subscribe<TermsOfServiceRequiredNotification>(
      kSubscriber, [this](const TermsOfServiceRequiredNotification&) { app_.logout(true); }));
  std::lock_guard lock(subscriptions_mutex_);
  run_ui_subscriptions_ = std::move(subscriptions);
}

void BaseUIManager::initialize_views() {
  {
    // Kept apart from the run_ui subscriptions: handle_quit_logic cancels those, while this one
    // goes on updating the display until join_threads.
    auto subscription = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
        kSubscriber, [this](const SyncAppStatusNotification& notification) {
          on_sync_app_status_changed(notification.current_status());
        });
    std::lock_guard lock(subscriptions_mutex_);
    status_display_subscription_ = subscription;
  }
  // Applied by hand after subscribing, so a change between the two steps is not missed. If both
  // report IN_PROGRESS, start_progress_timer ignores the second call.
  on_sync_app_status_changed(app_.current_status());
}

// Called by the quit sequence and again by join_threads. The swap gives the list to one caller,
// and the other finds it empty.
void BaseUIManager::unsubscribe_run_ui_subscriptions() {
  std::vector<Subscription> subscriptions;
  {
    std::lock_guard lock(subscriptions_mutex_);
    subscriptions.swap(run_ui_subscriptions_);
  }
  auto& center = NotificationCenter::get_shared_instance();
  for (const Subscription& subscription : subscriptions) {
    if (center.is_subscribed(subscription)) center.unsubscribe(kSubscriber, subscription);
  }
}

// ------------------------------------------------------------------------------------------------
// The application's calls

void BaseUIManager::start_welcome_tour() { fire(E::WELCOME_TOUR_STARTED); }
void BaseUIManager::start_syncing() { fire(E::SYNCING_STARTED); }
void BaseUIManager::customize_folder_settings() { fire(E::ROOT_FOLDER_SELECTION_STARTED); }

bool BaseUIManager::handle_folder_settings_close() {
  fire(E::ROOT_FOLDER_SELECTION_COMPLETED);
  return false;
}

void BaseUIManager::set_synchronous_updating_state(bool is_complete) {
  QLOG_DEBUG("synchronous update is_complete={}", is_complete);
  fire(is_complete ? E::SYNCHRONOUS_UPDATE_COMPLETED : E::SYNCHRONOUS_UPDATE_STARTED);
}

void BaseUIManager::start_sync_eol_timer_thread() {
  // Later calls do nothing, so the application may ask repeatedly without getting a second loop.
  std::call_once(eol_started_, [this] {
    // The main view is looked up on each call rather than captured, because take_main_view may
    // have removed it by the time the loop reports.
    auto banner = [this](int type) {
      if (const auto view = main_view()) view->set_sync_eol_message_in_status_pane(type);
    };
    eol_loop_ = options_.make_eol_loop ? options_.make_eol_loop(*eol_dialog_, banner)
                                       : std::make_unique<EolNoticeLoop>(*eol_dialog_, banner);
    eol_loop_->start();
  });
}

void BaseUIManager::update_number_of_items_remaining_to_sync(std::int64_t num_items_remaining) {
  items_remaining_ = num_items_remaining;
}

void BaseUIManager::show_window() {
  const std::string_view view = current_view();
  // Before the first transition there is no current pane, and the request is ignored. Otherwise
  // the current pane is entered again with minimized false, which shows the window.
  if (!view.empty()) transition_to_pane(view, false);
}

std::string_view BaseUIManager::current_view() const {
  std::lock_guard lock(view_mutex_);
  return current_view_;
}

// An unknown pane throws before current_view_ changes, so a failed call leaves the recorded pane
// as it was.
void BaseUIManager::transition_to_pane(std::string_view destination_pane, std::optional<bool> minimized) {
  const bool visible = is_visible();
  QLOG_DEBUG("Transitioning to {} view, minimized={}, is_visible={}...", destination_pane,
             minimized ? (*minimized ? "True" : "False") : "None", visible);
  if (!enum_contains<PaneTypes>(destination_pane)) {
    throw ValueError(fmt::format("Unknown pane {}", destination_pane));
  }
  // The enumeration's own text (static storage): the switch is carried to the UI thread.
  std::string_view pane;
  for (const std::string_view value : enum_values<PaneTypes>()) {
    if (value == destination_pane) pane = value;
  }
  {
    std::lock_guard lock(view_mutex_);
    // Recorded before the switch is carried out, so show_window on another thread already asks for
    // the new pane. The lock ends before the switch, during which current_view() may be called.
    current_view_ = pane;
  }
  // Without a value the present visibility is kept: a visible window gives !true, so it is not
  // minimized, and a hidden one gives !false, so it stays hidden.
  do_transition_to_pane(pane, minimized.value_or(!visible));
}

bool BaseUIManager::get_sync_framework_initialized() { return app_.sync_framework_initialized(); }

// Callers have to ask get_sync_framework_initialized first; calling too early is an error here
// rather than a null result.
const IconOverlayProvider* BaseUIManager::sync_framework_icon_overlay_provider() {
  if (!get_sync_framework_initialized()) throw ValueError("SyncFramework has to be initialized.");
  return app_.icon_overlay_provider();
}

std::optional<std::string> BaseUIManager::sync_directory() const { return options_.sync_directory(); }

void BaseUIManager::handle_help() {
  if (const auto view = main_view()) view->switch_to_help_tab();
}

void BaseUIManager::handle_session_renewal_failure() {
  // The password grant of a password given on the command line ended no session: one the service
  // did not answer is tried again once it answers, and after a refused one the user signs in on
  // the pane; a stored session stays for the next start either way.
  if (const QuarnAuthentication* authentication = app_.authentication();
      authentication && !authentication->is_signed_in() &&
      (authentication->password_grant_timed_out() || authentication->password_grant_refused())) {
    // A timeout changes nothing on screen. A refusal leads to the login pane, unless the state is
    // NOT_LOGGED_IN already, which avoids reloading the login page under the user.
    if (authentication->password_grant_refused() && state() != S::NOT_LOGGED_IN) {
      fire(E::LOGOUT, Minimized::NO);
      // The LOGOUT event alone does not open the pane, because the enter callback acts only when
      // coming from NOT_STARTED.
      transition_to_pane(PaneTypes::LoginPane, false);
      login_view_->navigate_to_login_url();
    }
    return;
  }
  // Away from the login pane, or with an earlier session renewer, there is a session to end, so
  // the application performs the logout. On the login pane without one, the state change at the
  // end is enough.
  if (current_view() != PaneTypes::LoginPane || app_.has_previous_session_renewer()) {
    login_view_->enable(false);
    app_.logout(false);
    return;
  }
  fire(E::LOGOUT, Minimized::KEEP);
}

// Exchanges the login code for a session and starts sync. The failure handler runs for an empty
// code, or when no token was obtained and nobody is signed in; it is not called when another
// sign-in got there first.
void BaseUIManager::complete_authentication(const std::string& code, const std::string& used_flow,
                                            const std::function<void()>& failure_handler,
                                            const std::function<bool()>& should_allow_login,
                                            const std::string& redirect_uri) {
  if (!code.empty()) {
    PerformanceAnalytics::get_shared_instance().record_event(AuthenticationIdentifiers::WEB_LOGIN_SUCCESS, 1,
                                                             PerformanceGroups::UI);
    QLOG_INFO("Login flow attempting to complete authentication with code: {}", sanitized_token_or_code(code));
    bool done = false;
    // Check, exchange and follow-up steps happen under one lock, so two sign-ins cannot both pass
    // the check and complete. The failure handler runs after the lock has been released.
    app_.with_authentication_lock([&] {
      if (should_allow_login && !should_allow_login()) {
        QLOG_WARNING("Attempted to complete authentication while already logged in.");
        // A login that is no longer allowed counts as finished, not failed, so the failure handler
        // is skipped.
        done = true;
        return;
      }
      // The pair separates three outcomes: a token obtained, no token but a user already signed
      // in, and neither, which is the failure.
      const auto [token_obtained, signed_in] = redirect_uri.empty()
                                                   ? app_.get_token_from_code_and_set_up_session_renewer(code)
                                                   : app_.get_token_from_code_with_redirect(code, redirect_uri);
      if (token_obtained) {
        if (!used_flow.empty()) {
          record_app_metric(AppMetric{.metric_type = std::string(DashboardMetrics::LOGIN_WEB_SUCCESS),
                                      .module = std::string(kMetricModule),
                                      .extra_tags = {{"status", used_flow}}});
        }
        fire(E::LOGIN_COMPLETED, Minimized::NO);
        app_.init_persistent_state();
        app_.synchronous_auto_update();
        // Comes last, after the persistent state and the update step, and on its own thread so
        // that the authentication lock is not held while sync starts.
        start_sync_on_separate_thread(true);
        done = true;
      } else if (signed_in) {
        QLOG_INFO("UI login is bailing out because user was logged in via race condition with auto-login.");
        done = true;
      }
    });
    if (done) return;
  }
  QLOG_ERROR("Failed to complete authentication with code {}.", sanitized_token_or_code(code));
  if (failure_handler) failure_handler();
}

// ------------------------------------------------------------------------------------------------
// The data source

std::string_view BaseUIManager::current_sync_app_status() { return app_.current_status(); }

std::optional<double> BaseUIManager::time_remaining_to_sync() { return app_.get_time_remaining(); }

std::string BaseUIManager::formatted_time_remaining_to_sync() {
  // The builder is shared by every caller, and the text may be asked for on the UI thread and on
  // others at once, so the calls are serialized.
  std::lock_guard lock(builder_mutex_);
  return time_remaining_builder_->time_remaining_string();
}

// ------------------------------------------------------------------------------------------------
// The commands

void BaseUIManager::handle_show_problem_files() {
  if (const auto window = problem_files_window()) window->show_window();
}

void BaseUIManager::handle_pause() {
  record_metric(DashboardMetrics::PAUSE);
  app_.pause_sync();
}

void BaseUIManager::handle_resume() {
  record_metric(DashboardMetrics::RESUME);
  app_.resume_sync();
}

// The answer is optional: callers that only inform the user leave it out. A hook in the options
// replaces the real alert box.
void BaseUIManager::show_alert(std::string_view message, std::string_view title, std::string_view type, Form* owner,
                               std::string_view* answer) {
  const std::string_view button = options_.show_alert ? options_.show_alert(message, title, type, owner)
                                                      : ModalAlert::show_alert_box(message, title, type, owner);
  if (answer != nullptr) *answer = button;
}

void BaseUIManager::handle_quit() {
  Form* owner = nullptr;
  // The form becomes the owner only when this runs on its UI thread; from other threads the dialog
  // is opened without an owner.
  if (const auto view = main_view(); view && view->dispatcher().is_ui_thread()) owner = view->get_main_view();
  const ConfirmQuitOptions confirm{.drive_mode = drive_mode_,
                                   .open_file_handles = options_.open_file_handles,
                                   .timeout = options_.open_file_handles_timeout,
                                   .show_alert = options_.show_alert};
  // A declined confirmation ends here, before the metric is recorded. A shutdown requested by
  // notification goes straight to handle_quit_logic and asks nothing.
  if (!confirm_quit(owner, app_.current_status(), confirm)) return;
  record_metric(DashboardMetrics::USER_QUIT);
  handle_quit_logic(false);
}

void BaseUIManager::handle_send_logs() { app_.send_logs(); }

void BaseUIManager::handle_logout() {
  Form* owner = nullptr;
  if (const auto view = main_view(); view && view->dispatcher().is_ui_thread()) owner = view->get_main_view();
  const std::string message =
      drive_mode_ ? L("You will no longer be able to access your Quarn content from your desktop.")
                  : L("Your files will remain on this computer but will no longer be synced to Quarn.");
  std::string_view answer;
  show_alert(message, L("Are you sure you want to log out?"), AlertBoxType::LOGOUT_CANCEL, owner, &answer);
  // Only the default button logs out; any other answer leaves the session untouched.
  if (answer == AlertBoxButton::DefaultButton) app_.logout(true);
}

void BaseUIManager::handle_retry_all() {
  QLOG_INFO("User requested retry all");
  const std::string_view status = app_.current_status();
  if (status == Status::COMPLETE || status == Status::ERROR) {
    NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification());
  } else if (status == Status::PAUSED) {
    // Sync is resumed before the retry is announced. Going through handle_resume also records the
    // resume metric.
    handle_resume();
    NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification());
  } else if (status != Status::OFFLINE) {
    QLOG_WARNING("Retry all invoked while Sync app status is: {:>}", status);
  }
}

void BaseUIManager::handle_login() {
  app_.with_authentication_lock([this] {
    // Tested under the authentication lock, so a background sign-in that has just finished is
    // noticed and its user is not sent back to the login pane.
    if (app_.has_renewed_session()) return;
    // The background sign-in (the stored session's, once the service answers) is not held back:
    // whichever sign-in completes first starts sync, and the other finds the user signed in.
    fire(E::LOGOUT, Minimized::NO);
    transition_to_pane(PaneTypes::LoginPane, false);
    login_view_->navigate_to_login_url();
  });
}

void BaseUIManager::handle_quarn_support() { options_.open_url(config().get_string("contact.url.knowledgebase")); }

void BaseUIManager::handle_open_folder() {
  try {
    const std::optional<std::string> folder = sync_directory();
    // No folder yet is an expected case and gets a dialog. Exceptions, including one from the
    // dialog itself, end up in the log and do not reach the menu's click handler.
    if (!folder) {
      const std::string app_name = config().get_string("client.app_name");
      show_alert(fmt::format(fmt::runtime(L("The {} folder is not ready yet. Please try again.")), app_name),
                 fmt::format(fmt::runtime(L("{} folder not ready")), app_name), AlertBoxType::INFORMATIONAL, nullptr);
      QLOG_ERROR("Failed to open sync folder on user request because it isn't ready yet.");
      return;
    }
    options_.open_folder(*folder);
  } catch (const std::exception& error) {
    QLOG_ERROR("Unable to open sync folder: {}", error.what());
  }
}

void BaseUIManager::handle_open_site() {
  std::string homepage = options_.homepage();
  // The configured page stands in when the user has no homepage preference.
  if (homepage.empty()) homepage = config().get_string("contact.url.quarn_default_homepage");
  options_.open_url(homepage);
}

void BaseUIManager::handle_preferences() {
  if (const auto view = main_view()) view->switch_to_status_tab();
}

void BaseUIManager::problem_files_changed(std::int64_t num_problem_files) {
  // Stored before the refreshes, so that whatever they read afterwards sees the new count. The
  // controllers may not exist yet, hence the tests.
  problem_files_ = num_problem_files;
  if (tray_icon_controller_) tray_icon_controller_->problem_files_changed(num_problem_files);
  if (const auto view = main_view()) view->refresh();
  if (tray_menu_controller_) tray_menu_controller_->refresh();
}

void BaseUIManager::start_sync_on_separate_thread(bool allow_welcome) {
  auto thread = std::make_shared<SyncThread>(
      [this, allow_welcome] { app_.start_sync_and_update_ui(true, allow_welcome); }, "StartSyncThread", false);
  {
    std::lock_guard lock(threads_mutex_);
    // Listed before the start, like the quit thread, so that join_threads can wait for it.
    workers_.push_back(thread);
  }
  thread->start();
}

// ------------------------------------------------------------------------------------------------
// The quit sequence

void BaseUIManager::handle_quit_logic(bool due_to_auto_update) {
  // The user's quit and a shutdown notification can arrive together from different threads. The
  // atomic exchange lets the first one through, and the other returns without waiting for it.
  if (quitting_.exchange(true)) {
    QLOG_INFO("The quit sequence is under way already");
    return;
  }
  quit_platform_steps();
  if (context_menu_service_) context_menu_service_->stop_service();
  if (icon_overlay_service_) icon_overlay_service_->stop_service();
  if (question_displayer_ && !question_displayer_stopped_.exchange(true)) question_displayer_->stop();
  // Comes before the shutdown so that notifications sent while the application stops, such as a
  // LOGGED_OUT status, no longer change states or start another quit thread.
  unsubscribe_run_ui_subscriptions();
  app_.shutdown(due_to_auto_update);
}

// Returns an owning copy, so a caller can go on using the view after the lock is released, even if
// take_main_view clears the member meanwhile. The result can be null.
std::shared_ptr<MainViewController> BaseUIManager::main_view() const {
  std::lock_guard lock(window_mutex_);
  return main_view_;
}

std::shared_ptr<ProblemFilesWindowController> BaseUIManager::problem_files_window() const {
  std::lock_guard lock(window_mutex_);
  return problem_files_window_;
}

// After this main_view() returns null and callers skip the view, but the retired_ list keeps the
// controller alive beyond its removal.
std::shared_ptr<MainViewController> BaseUIManager::take_main_view() {
  std::lock_guard lock(window_mutex_);
  auto view = std::move(main_view_);
  main_view_.reset();
  if (view) retired_.push_back(view);
  return view;
}

std::shared_ptr<ProblemFilesWindowController> BaseUIManager::take_problem_files_window() {
  std::lock_guard lock(window_mutex_);
  auto window = std::move(problem_files_window_);
  problem_files_window_.reset();
  if (window) retired_.push_back(window);
  return window;
}

// ------------------------------------------------------------------------------------------------
// The status display and the progress timer

void BaseUIManager::on_sync_app_status_changed(std::string_view status) {
  // While syncing, the display is refreshed by the timer, because counts and remaining time change
  // without a new status. Any other status stops the timer and refreshes at once.
  if (status == Status::IN_PROGRESS) {
    start_progress_timer();
    return;
  }
  stop_progress_timer();
  refresh_views();
}

void BaseUIManager::refresh_views() {
  if (const auto view = main_view()) view->refresh();
  if (tray_menu_controller_) tray_menu_controller_->refresh();
}

bool BaseUIManager::progress_timer_running() const {
  std::lock_guard lock(timer_mutex_);
  return progress_timer_.has_value();
}

void BaseUIManager::start_progress_timer() {
  std::lock_guard lock(timer_mutex_);
  // Repeated IN_PROGRESS notifications keep the running timer, so its period is not restarted and
  // no second thread appears.
  if (progress_timer_) return;
  const double period =
      options_.progress_period ? options_.progress_period->count() : config().get_double("ui.time_remaining.regular_update_period");
  // The stop action refreshes once more on the timer's own thread, after the last regular tick.
  progress_timer_ = set_interval(period, [this] { refresh_views(); },
                                 {.post_stop_action = [this] { refresh_views(); },
                                  .thread_factory = [](Thread::Target body) -> std::shared_ptr<Thread> {
                                    // The timer has to run on a SyncThread, because join_threads
                                    // casts to that type for its timed join and would skip any
                                    // other thread.
                                    return std::make_shared<SyncThread>(std::move(body), "", true);
                                  }});
}

void BaseUIManager::stop_progress_timer() {
  // The timer is told to stop and forgotten, never joined here: this runs inside the delivery of a
  // status notification, and its thread may be in a refresh that waits for the UI thread. Its last
  // refresh runs on its own thread; the destructor joins what is left.
  std::lock_guard lock(timer_mutex_);
  if (!progress_timer_) return;
  progress_timer_->stop_event->set();
  // Finished threads are dropped at each stop, so the list does not grow with every sync round.
  // With two ended timers in the list, this leaves just the one being stopped, which is added
  // afterwards because it may still be running.
  std::erase_if(stopped_timers_, [](const std::shared_ptr<Thread>& thread) { return !thread->is_alive(); });
  stopped_timers_.push_back(progress_timer_->thread);
  progress_timer_.reset();
}

}  // namespace quarn::ui
