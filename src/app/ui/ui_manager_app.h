// The application object as the UI manager sees it: the operations of SyncApp that the user
// interface calls, behind one interface, so that the UI manager can be tested without a whole
// application (whose shutdown ends the process). `SyncAppForUI` is the program's implementation
// over the one SyncApp.
//
// Threads: as SyncApp's own operations (any thread unless said otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {
class IconOverlayProvider;
class LocalItemsInfoProvider;
class QuarnAuthentication;
class SyncApp;
}  // namespace quarn

namespace quarn::ui {

// One file the drive reports open in another application.
struct OpenFileHandle {
  std::string application_name;
  std::string vpath;  // the item's path on the drive
};

// Asks the drive for its open files; none when there is no drive channel to ask. May block while
// the drive answers (the caller bounds the wait).
using OpenFileHandlesSource = std::function<std::optional<std::vector<OpenFileHandle>>()>;

class UIManagerApp {
 public:
  virtual ~UIManagerApp() = default;

  // A SyncAppStatusValue member.
  virtual std::string_view current_status() = 0;
  // Seconds remaining, none while the estimate is being calculated.
  virtual std::optional<double> get_time_remaining() = 0;
  virtual void pause_sync() = 0;
  virtual void resume_sync() = 0;
  virtual void send_logs() = 0;
  virtual void view_on_quarn(const std::string& sys_path) = 0;
  // Ends the process (in the program).
  virtual void shutdown(bool due_to_auto_update) = 0;
  // Signs out and restarts the program.
  virtual void logout(bool user_initiated) = 0;
  virtual bool sync_framework_initialized() = 0;
  virtual const IconOverlayProvider* icon_overlay_provider() = 0;
  virtual std::shared_ptr<LocalItemsInfoProvider> local_items_info_provider() = 0;
  // The welcome tour or the start of sync, after a sign-in through the sign-in pane (on
  // "StartSyncThread").
  virtual void start_sync_and_update_ui(bool newly_logged_in, bool allow_welcome) = 0;

  // The sign-in.
  virtual bool has_previous_refresh_token() = 0;
  virtual bool has_previous_session_renewer() = 0;
  virtual bool has_renewed_session() = 0;
  virtual void set_should_defer_to_ui_login(bool value) = 0;
  // Runs `work` under SyncApp.authentication_lock.
  virtual void with_authentication_lock(const std::function<void()>& work) = 0;
  // Moves a previous user's sync folder and databases aside (a new user signed in).
  virtual void move_aside_previous_users_folder() = 0;
  // The web sign-in's code exchange: (signed in now, was signed in already).
  virtual std::pair<bool, bool> get_token_from_code_and_set_up_session_renewer(const std::string& code) = 0;
  // The same for a code issued for `redirect_uri` (a loopback redirect of the system browser).
  virtual std::pair<bool, bool> get_token_from_code_with_redirect(const std::string& code,
                                                                  const std::string& redirect_uri) {
    return redirect_uri.empty() ? get_token_from_code_and_set_up_session_renewer(code) : std::pair{false, false};
  }
  // The application's authentication (the sign-in pane's user name and scripted sign-in); none
  // where there is no application.
  virtual QuarnAuthentication* authentication() { return nullptr; }
  virtual void init_persistent_state() = 0;
  // The synchronous update check (the UI manager is told that it runs and that it is done).
  virtual void synchronous_auto_update() = 0;
};

class SyncAppForUI final : public UIManagerApp {
 public:
  explicit SyncAppForUI(SyncApp& sync_app) : sync_app_(sync_app) {}

  std::string_view current_status() override;
  std::optional<double> get_time_remaining() override;
  void pause_sync() override;
  void resume_sync() override;
  void send_logs() override;
  void view_on_quarn(const std::string& sys_path) override;
  void shutdown(bool due_to_auto_update) override;
  void logout(bool user_initiated) override;
  bool sync_framework_initialized() override;
  const IconOverlayProvider* icon_overlay_provider() override;
  std::shared_ptr<LocalItemsInfoProvider> local_items_info_provider() override;
  void start_sync_and_update_ui(bool newly_logged_in, bool allow_welcome) override;
  bool has_previous_refresh_token() override;
  bool has_previous_session_renewer() override;
  bool has_renewed_session() override;
  void set_should_defer_to_ui_login(bool value) override;
  void with_authentication_lock(const std::function<void()>& work) override;
  void move_aside_previous_users_folder() override;
  std::pair<bool, bool> get_token_from_code_and_set_up_session_renewer(const std::string& code) override;
  std::pair<bool, bool> get_token_from_code_with_redirect(const std::string& code,
                                                          const std::string& redirect_uri) override;
  QuarnAuthentication* authentication() override;
  void init_persistent_state() override;
  void synchronous_auto_update() override;

  SyncApp& sync_app() { return sync_app_; }

 private:
  SyncApp& sync_app_;
};

}  // namespace quarn::ui
