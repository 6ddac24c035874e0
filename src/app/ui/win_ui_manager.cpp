/*
 * Binds the base UI manager to one toolkit: the constructor builds the hidden main form, the
 * controllers and the tray on the UI thread, and the create methods give the base class
 * controllers whose callbacks lead back into this object. Pane switches and window closings are
 * posted to the dispatcher, and each such task checks the weak `alive_` token before it touches a
 * member. A quit or session end sets `windows_closed_` under the window lock, so a switch that
 * runs later does nothing. Slow requests of a second instance go to tracked workers, which the
 * destructor joins.
 */
#include "app/ui/win_ui_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/command_line_parser.h"
#include "app/ui/current_ui_toolkit.h"
#include "app/quarn_authentication.h"
#include "app/ui/desktop_alert_center.h"
#include "app/ui/eol_dialog.h"
#include "app/ui/folder_settings_view_controller.h"
#include "app/ui/main_view_controller.h"
#include "app/ui/login_view_controller.h"
#include "app/sync_app_notification.h"
#include "app/ui/problem_files_window.h"
#include "app/ui/welcome_view_controller.h"
#include "app/ui/question/desktop_alert_center_new.h"
#include "app/ui/system_browser_login_view_controller.h"
#include "app/ui/tray_balloon_alert_host.h"
#include "app/ui/ui_entry.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

namespace {

// The path of `--open-file PATH` or `--open-file=PATH`; empty when not given.
std::string open_file_argument(const std::vector<std::string>& arguments) {
  // Takes the first match. For `--open-file=/a/b` the option is 11 characters long, so the path
  // starts at index 12, past the equals sign. A bare `--open-file` as the last argument has no
  // path after it, matches neither form and gives the empty string, which the caller treats as not
  // given.
  constexpr std::string_view option = "--open-file";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == option && i + 1 < arguments.size()) return arguments[i + 1];
    if (arguments[i].starts_with(std::string(option) + "=")) return arguments[i].substr(option.size() + 1);
  }
  return {};
}

// The command line as the log may show it (all masked when it cannot be parsed).
std::vector<std::string> for_log(const std::vector<std::string>& arguments) {
  try {
    return masked_arguments(arguments, parse_arguments(arguments));
  } catch (const std::exception&) {
    // One mask per argument: the log still tells how many arguments came, though not what they
    // were.
    return std::vector<std::string>(arguments.size(), "***");
  }
}

// The sign-in pane's delegate: the UI manager's completion and quit.
class UIManagerLoginDelegate final : public LoginViewDelegate {
 public:
  // Keeps a plain reference, so no sign-in thread may call this delegate once the UI manager is
  // going away; the destructor of WinUIManager drops the sign-in pane for that reason.
  explicit UIManagerLoginDelegate(BaseUIManager& ui) : ui_(ui) {}
  void complete_authentication(const std::string& code, const std::string& used_flow,
                               const std::function<void()>& failure_handler,
                               const std::function<bool()>& should_allow_login) override {
    ui_.complete_authentication(code, used_flow, failure_handler, should_allow_login);
  }
  void handle_quit() override { ui_.handle_quit(); }

 private:
  BaseUIManager& ui_;
};

// Without an authentication object the result has no functions set. Otherwise the three functions
// hold the raw pointer and ask it when they are called, so the sign-in pane sees the present user
// name, but the authentication object must outlive that pane.
LoginAuthentication login_authentication(UIManagerApp& app) {
  QuarnAuthentication* authentication = app.authentication();
  if (authentication == nullptr) return {};
  return LoginAuthentication{.username = [authentication] { return authentication->username(); },
                             .should_do_autologin = [authentication] { return authentication->should_do_autologin(); },
                             .autologin_script = [authentication] { return authentication->get_ui_autologin_js_script(); }};
}

}  // namespace

// The order of the steps matters. The create methods dereference `form_`, so the form comes before
// the controllers; the tray works on the main view, so it comes after them. `build_controllers`
// has to be called from this constructor, not from the base one, because virtual calls made while
// the base is being built do not reach the overrides of this class.
WinUIManager::WinUIManager(UIManagerApp& app, UiToolkit& toolkit, UIManagerOptions options)
    : BaseUIManager(app, std::move(options)), toolkit_(toolkit) {
  quarn_assert(toolkit_.dispatcher().is_ui_thread(), "The UI manager is built on the UI thread");
  form_ = toolkit_.create_main_form(ui_entry("MainForm.quit", [this] { handle_quit(); }));
  form_->set_text(Configuration::get_shared_instance().get_string("client.app_name"));
  form_->set_visible(false);
  form_->set_show_in_taskbar(false);
  build_controllers();
  initialize_tray();
  balloon_host_ = std::make_shared<TrayBalloonAlertHost>(*form_);
  // An alert center that is already initialised is kept, together with the host it was given.
  if (!DesktopAlertCenter::is_inited()) DesktopAlertCenter::init_shared_instance(balloon_host_);
  alert_builder_ = std::make_unique<WindowsDesktopAlertBuilder>();
  set_current_ui_toolkit(&toolkit_);
}

// Members of this class are destroyed before those of the base. `login_view_` belongs to the base
// and would outlive `login_delegate_`, which it calls, so it is released here by hand. The tray
// controllers go next, while the form they act on still exists.
WinUIManager::~WinUIManager() {
  join_threads();
  // The sign-in pane's threads call its delegate, which goes with this object.
  login_view_.reset();
  alert_builder_.reset();
  tray_menu_controller_.reset();
  tray_icon_controller_.reset();
  // The alert center shares this host and may outlive the manager, so the host is told to let go
  // of the form that is about to be destroyed.
  if (balloon_host_) balloon_host_->forget_form();
  std::vector<std::shared_ptr<SyncThread>> workers;
  {
    // The list is swapped out and joined without the lock, so a worker that is just calling
    // `run_on_worker` is not blocked by the join that waits for it. The limit holds for each
    // worker by itself: three stuck ones can delay the destructor by 15 seconds.
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (const auto& worker : workers) worker->join(Seconds(5));
}

void WinUIManager::initialize_tray() {
  // The icon callback captures its own copy of `view`, so it does not go through `main_view()`,
  // which gives nothing once a quit has taken the view out.
  const auto view = main_view();
  tray_icon_controller_ = std::make_unique<TrayIconController>(
      [view](const std::string& frame) { view->set_tray_icon(frame); }, app_.current_status(), drive_mode_);
  // The problem-files window was built before the icon: it counted its first problems already.
  tray_icon_controller_->problem_files_changed(number_of_problem_files());
  tray_menu_controller_ = std::make_unique<TrayMenuController>(*this, *this, *view, drive_mode_);
}

void WinUIManager::run_ui(ModalAlertDisplayer::StoreAnswer store, Oracle& oracle, bool minimized) {
  // Asked to show at start (-x): the window comes up maximised.
  if (!minimized) form_->set_window_state(FormWindowState::MAXIMIZED);
  // Without a notification area a hidden start would leave the user nothing to click.
  if (minimized && !form_->tray_icon().is_available()) {
    QLOG_WARNING("The desktop has no notification area: the window is shown at start");
    // Changed after the maximising test above, so a window shown for want of a notification area
    // is not maximised. The base class and the test at the end both see the corrected value.
    minimized = false;
  }
  BaseUIManager::run_ui(std::move(store), oracle, minimized);
  initialize_views();
  // The form is built hidden and a signed-in start only keeps the window as it is: a start that is
  // to show the window shows it here (the sign-in pane shows itself; in the drive mode the drive is
  // the window).
  if (!minimized && !drive_mode_ && app_.has_previous_refresh_token()) set_is_visible(true);
  QLOG_DEBUG("starting application run loop (.Net component)");
}

// The sign-in pane is a window apart from the main form, so either one being visible is enough.
// Both pointers are tested because the main view is gone after a quit.
bool WinUIManager::is_visible() const {
  const auto view = main_view();
  return (view && view->is_window_visible()) || (login_view_ && login_view_->is_view_visible());
}

// Acts on the main window alone; the sign-in pane is shown and hidden by the pane switch. After a
// quit has taken the main view out this does nothing.
void WinUIManager::set_is_visible(bool is_visible) {
  if (const auto view = main_view()) view->set_window_visibility(is_visible);
}

// The posted task keeps the string view, not a copy of the characters, so `destination_pane` must
// refer to storage that outlives the post. Example: WelcomePane with `minimized` set enables the
// main form and the welcome pane but leaves the window hidden; LoginPane with `minimized` unset
// disables and hides the main form and enables the sign-in pane.
void WinUIManager::do_transition_to_pane(std::string_view destination_pane, bool minimized) {
  toolkit_.dispatcher().post(
      [this, alive = std::weak_ptr<char>(alive_), destination_pane, minimized] {
        // Must come before the lock: `window_mutex_` is itself a member and is gone when the token
        // has expired.
        if (alive.expired()) return;
        std::lock_guard lock(window_mutex_);
        const auto view = main_view();
        if (windows_closed_ || !view) {
          QLOG_DEBUG("skipping transition because there is no UI set up");
          return;
        }
        quarn_assert(login_view_ != nullptr, "UI set up incomplete");
        const bool part_of_main_form = destination_pane == PaneTypes::MainPane ||
                                       destination_pane == PaneTypes::ConfigurationPane ||
                                       destination_pane == PaneTypes::WelcomePane;
        // Checked before the first change, so an unknown name leaves the panes as they were.
        if (!part_of_main_form && destination_pane != PaneTypes::LoginPane) {
          throw ValueError(fmt::format("Unknown pane {}", destination_pane));
        }
        view->enable(part_of_main_form);
        view->set_window_visibility(part_of_main_form && !minimized);
        login_view_->enable(destination_pane == PaneTypes::LoginPane && !minimized);
        welcome_view_->enable(destination_pane == PaneTypes::WelcomePane);
        folder_settings_view_->enable(destination_pane == PaneTypes::ConfigurationPane);
        // The welcome and configuration panes lie in the same form as the tabs, so the other
        // elements are shown for the main pane only.
        view->show_or_hide_all_elements(destination_pane == PaneTypes::MainPane);
      },
      "UIManager.transition_to_pane");
}

void WinUIManager::quit_platform_steps() {
  if (tray_icon_controller_) tray_icon_controller_->unsubscribe_from_sync_app_status_notification();
  std::shared_ptr<MainViewController> view;
  std::shared_ptr<ProblemFilesWindowController> problem_files;
  {
    // Only the marking is under the lock: a pane switch that runs after it finds no window.
    std::lock_guard lock(window_mutex_);
    windows_closed_ = true;
  }
  // Once taken out, the windows can no longer be reached through this object. The closing task
  // below holds the pointers and keeps both controllers alive until it has run.
  view = take_main_view();
  problem_files = take_problem_files_window();
  // Run only while this object (and the form the controllers work on) exists.
  const auto close = [view, problem_files, alive = std::weak_ptr<char>(alive_)] {
    if (alive.expired()) return;
    if (view) view->close_window();
    if (problem_files) problem_files->close_window();
  };
  // On a worker the closing is handed to the UI thread without waiting for it: the UI thread may
  // itself be waiting for something this thread holds (a pane switch for the window lock, a post for
  // the notification center), and the shutdown goes on whether the windows are closed yet or not.
  toolkit_.dispatcher().post(close, "UIManager.close_windows");
}

// The windows are closed by a posted task, while the shutdown notification goes out from the
// calling thread. Off the UI thread its subscribers may therefore run while the windows are still
// open.
void WinUIManager::handle_session_end() {
  QLOG_INFO("The desktop session ends: the windows close");
  toolkit_.dispatcher().post(
      [this, alive = std::weak_ptr<char>(alive_)] {
        if (alive.expired()) return;
        {
          // The lock is released before the forms close: it is not recursive, and whatever a
          // closing form triggers on this thread must not find it held.
          std::lock_guard lock(window_mutex_);
          windows_closed_ = true;
        }
        form_->eol_dialog_form().close(CloseReason::WINDOWS_SHUTDOWN);
        form_->problem_files_form().close(CloseReason::WINDOWS_SHUTDOWN);
        form_->close(CloseReason::WINDOWS_SHUTDOWN);
      },
      "UIManager.session_end");
  // Then the program ends in order, as for SIGTERM.
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification());
}

void WinUIManager::handle_startup() { QLOG_INFO("The run loop runs: the window is up"); }

// The first matching request wins: a path to open goes before the drive mode, and the drive mode
// before showing the window. In the drive mode, a start while signed out or without a sync folder
// has no effect.
void WinUIManager::handle_startup_again(const std::vector<std::string>& arguments) {
  QLOG_INFO("Handling next instance startup, {}", for_log(arguments));
  const std::string path = open_file_argument(arguments);
  if (!path.empty()) {
    // The item's page opens in the browser, which may take a few seconds: not on the caller's thread.
    run_on_worker([this, path] { app_.view_on_quarn(path); }, "NextInstanceThread");
    return;
  }
  if (drive_mode_) {
    if (is_logged_in() && sync_directory()) run_on_worker([this] { handle_open_folder(); }, "NextInstanceThread");
    return;
  }
  if (const auto view = main_view()) view->activate_and_show();
}

// Each status other than LOGGED_OUT counts as signed in, error and pause states included.
bool WinUIManager::is_logged_in() { return app_.current_status() != SyncAppStatusValue::LOGGED_OUT; }

// Answers the main form's question whether it may close. The welcome pane says no when its
// proposed folder is refused, and the configuration pane lets its own closing step decide; on the
// other panes nothing stands in the way.
bool WinUIManager::window_should_close() {
  const std::string_view view = current_view();
  if (view == PaneTypes::WelcomePane) return welcome_view_->window_should_close();
  if (view == PaneTypes::ConfigurationPane) return handle_folder_settings_close();
  return true;
}

void WinUIManager::handle_preferences() {
  BaseUIManager::handle_preferences();
  if (const auto view = main_view()) view->activate_and_show();
}

void WinUIManager::run_on_worker(std::function<void()> work, std::string name) {
  auto thread = std::make_shared<SyncThread>(std::move(work), std::move(name), true);
  {
    std::lock_guard lock(workers_mutex_);
    // Ended workers are dropped at each new request, so the list does not grow with the number of
    // second starts.
    std::erase_if(workers_, [](const std::shared_ptr<SyncThread>& worker) { return !worker->is_alive(); });
    workers_.push_back(thread);
  }
  thread->start();
}

// Prefers the toolkit's embedded sign-in pane. When the toolkit has none, the system browser takes
// over, with an optional pane that shows the address.
std::shared_ptr<LoginViewController> WinUIManager::create_login_view_controller() {
  if (auto pane = toolkit_.create_login_pane()) {
    login_delegate_ = std::make_unique<UIManagerLoginDelegate>(*this);
    return std::make_shared<WebLoginViewController>(*login_delegate_, login_authentication(app_), std::move(pane),
                                                    toolkit_.dispatcher());
  }
  // No embedded browser here: the sign-in page opens in the system browser, or, where none opens,
  // its address is shown for the user to open it elsewhere, with why the embedded browser is off.
  LoopbackSignInOptions front_end;
  if (std::unique_ptr<SignInAddressPane> made = toolkit_.create_sign_in_address_pane()) {
    // The functions below capture the dispatcher and the pane, not `this`, so they do not depend
    // on the manager's lifetime, but they do need the toolkit to outlive them.
    Dispatcher* dispatcher = &toolkit_.dispatcher();
    // Its window is the UI thread's: the last owner may be the sign-in's thread, so the pane is
    // deleted on the UI thread.
    std::shared_ptr<SignInAddressPane> address_pane(made.release(), [dispatcher](SignInAddressPane* pane) {
      if (dispatcher->is_ui_thread()) {
        delete pane;
      } else {
        dispatcher->post([pane] { delete pane; }, "SignInAddressPane.delete");
      }
    });
    const std::string unavailable = toolkit_.embedded_browser_unavailable_reason();
    const std::string reason = unavailable.empty() ? "No web browser could be opened for the sign-in page."
                                                   : unavailable + " No web browser could be opened either.";
    front_end.show_address = [dispatcher, address_pane, reason](
                                 const std::string& url, std::function<void(const std::string&)> paste) {
      // Opening is only posted, so the answer `true` means that the pane was handed to the UI
      // thread, not that it is visible yet. The address is captured by value because `url` is only
      // a reference into the caller.
      dispatcher->post(
          [address_pane, url, reason, paste = std::move(paste)] { address_pane->open(url, reason, paste); },
          "SignInAddressPane.open");
      return true;
    };
    front_end.close_address = [dispatcher, address_pane] {
      dispatcher->post([address_pane] { address_pane->close(); }, "SignInAddressPane.close");
    };
  }
  return std::make_shared<SystemBrowserLoginViewController>(
      [this](const std::string& code, const std::string& used_flow, const std::string& redirect_uri,
             const std::function<bool()>& should_allow_login) {
        // The failure handler is left empty on this path, and the redirect address travels with
        // the code, which the embedded pane's delegate does not pass.
        complete_authentication(code, used_flow, {}, should_allow_login, redirect_uri);
      },
      login_authentication(app_), std::move(front_end));
}

std::shared_ptr<MainViewController> WinUIManager::create_main_view_controller() {
  // Status, counts and remaining time are handed over as functions, so the view reads the present
  // value at each use. They capture `this` and may be called only while the manager exists.
  MainViewCallbacks callbacks{
      .is_logged_in = [this] { return is_logged_in(); },
      .window_should_close = [this] { return window_should_close(); },
      .current_status = [this] { return app_.current_status(); },
      .number_of_files_in_process = [this] { return number_of_files_in_process(); },
      .formatted_time_remaining = [this] { return formatted_time_remaining_to_sync(); },
      .number_of_problem_files = [this] { return number_of_problem_files(); },
      .should_show_migrating_ui = options_.should_show_migrating_ui,
      .now_text = {},
      .tabs = MainViewTabCallbacks{.handle_pause = [this] { handle_pause(); },
                                   .handle_resume = [this] { handle_resume(); },
                                   .handle_logout = [this] { handle_logout(); },
                                   .handle_open_folder = [this] { handle_open_folder(); },
                                   .handle_send_logs = [this] { handle_send_logs(); },
                                   .handle_show_problem_files = [this] { handle_show_problem_files(); },
                                   .open_url = options_.open_url,
                                   .read_preference = options_.read_preference,
                                   .write_preference = options_.write_preference,
                                   .version_text = {}}};
  return std::make_shared<WindowsMainViewController>(*form_, toolkit_.dispatcher(), std::move(callbacks));
}

std::shared_ptr<FolderSettingsViewController> WinUIManager::create_folder_settings_view_controller() {
  // One action fills both closing callbacks of the controller. Its answer is dropped here; only
  // `window_should_close` uses it to hold the window open.
  const auto close = [this] { handle_folder_settings_close(); };
  return std::make_shared<WindowsFolderSettingsViewController>(
      *form_, toolkit_.dispatcher(), toolkit_, close, close,
      FolderSettingsCallbacks{.show_alert = options_.show_alert,
                              .make_sync_root_folder = options_.make_sync_root_folder,
                              .read_preference = options_.read_preference});
}

std::shared_ptr<WelcomeViewController> WinUIManager::create_welcome_view_controller() {
  return std::make_shared<WindowsWelcomeViewController>(
      *form_, toolkit_.dispatcher(),
      WelcomeViewCallbacks{.start_sync = [this] { start_sync_on_separate_thread(false); },
                           .customize_folder_settings = [this] { customize_folder_settings(); },
                           .show_alert = options_.show_alert,
                           .make_sync_root_folder = options_.make_sync_root_folder});
}

std::shared_ptr<EolDialogWindowController> WinUIManager::create_eol_dialog_window_controller() {
  // The dialog's form is part of the main form, so the controller must not use it after `form_` is
  // destroyed.
  return std::make_shared<WindowsEolDialogWindowController>(form_->eol_dialog_form(), toolkit_.dispatcher(),
                                                            options_.open_url);
}

std::shared_ptr<ProblemFilesWindowController> WinUIManager::create_problem_files_window_controller() {
  // Without a source factory in the options `source` is null, and `sync_root` answers the empty
  // string while no folder is chosen. The controller may report its first count before the tray
  // icon exists, which is why `initialize_tray` passes the count on again.
  return std::make_shared<WindowsProblemFilesWindowController>(
      form_->problem_files_form(), toolkit_.dispatcher(),
      ProblemFilesCallbacks{.current_sync_app_status = [this] { return app_.current_status(); },
                            .handle_retry_all = [this] { handle_retry_all(); },
                            .problem_files_changed = [this](std::int64_t count) { problem_files_changed(count); },
                            .source = options_.problem_files_source ? options_.problem_files_source() : nullptr,
                            .sync_root = [this] { return sync_directory().value_or(""); },
                            .open_url = options_.open_url,
                            .drive_mode = drive_mode_});
}

std::shared_ptr<DesktopAlertCenterNew> WinUIManager::create_desktop_alert_center() {
  // Uses the same host the constructor offers to DesktopAlertCenter, so the one `forget_form` call
  // in the destructor detaches the form here as well.
  return std::make_shared<DesktopAlertCenterNew>(balloon_host_);
}

}  // namespace quarn::ui
