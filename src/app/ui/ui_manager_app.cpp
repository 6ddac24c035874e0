/*
 * Passes the user interface's requests on to the one SyncApp and adapts the results where the two
 * sides differ. The adapter holds a reference and no state of its own, so the SyncApp must outlive
 * it. Most calls go straight through; the sign-in calls reach past SyncApp to its authentication
 * object, and a few convert values, take a lock or create a helper for the length of the call.
 */
#include "app/ui/ui_manager_app.h"

#include <mutex>

#include "app/quarn_authentication.h"
#include "app/sync_app.h"
#include "app/sync_root_folder.h"

namespace quarn::ui {

std::string_view SyncAppForUI::current_status() { return sync_app_.current_status(); }

std::optional<double> SyncAppForUI::get_time_remaining() {
  const auto seconds = sync_app_.get_time_remaining();
  // No value means the estimate is still being calculated, so it stays distinct from an estimate
  // of 0 seconds.
  if (!seconds) return std::nullopt;
  return static_cast<double>(*seconds);
}

void SyncAppForUI::pause_sync() { sync_app_.pause_sync(); }
void SyncAppForUI::resume_sync() { sync_app_.resume_sync(); }
void SyncAppForUI::send_logs() { sync_app_.send_logs(); }
void SyncAppForUI::view_on_quarn(const std::string& sys_path) { sync_app_.view_on_quarn(sys_path); }
void SyncAppForUI::shutdown(bool due_to_auto_update) { sync_app_.shutdown(due_to_auto_update); }
void SyncAppForUI::logout(bool user_initiated) { sync_app_.logout(user_initiated); }
bool SyncAppForUI::sync_framework_initialized() { return sync_app_.sync_framework_initialized(); }
const IconOverlayProvider* SyncAppForUI::icon_overlay_provider() { return sync_app_.icon_overlay_provider(); }

std::shared_ptr<LocalItemsInfoProvider> SyncAppForUI::local_items_info_provider() {
  return sync_app_.local_items_info_provider();
}

void SyncAppForUI::start_sync_and_update_ui(bool newly_logged_in, bool allow_welcome) {
  sync_app_.start_sync_and_update_ui(newly_logged_in, allow_welcome);
}

bool SyncAppForUI::has_previous_refresh_token() { return sync_app_.authentication().has_previous_refresh_token(); }
bool SyncAppForUI::has_previous_session_renewer() {
  return sync_app_.authentication().has_previous_session_renewer();
}
bool SyncAppForUI::has_renewed_session() { return sync_app_.has_renewed_session(); }
void SyncAppForUI::set_should_defer_to_ui_login(bool value) { sync_app_.set_should_defer_to_ui_login(value); }

void SyncAppForUI::with_authentication_lock(const std::function<void()>& work) {
  // The guard holds the lock until work returns and also releases it when work throws.
  std::lock_guard lock(sync_app_.authentication_lock());
  work();
}

void SyncAppForUI::move_aside_previous_users_folder() {
  // The folder object lives for this call alone; who the previous user was is judged from the
  // authentication passed in.
  SyncRootFolder folder;
  folder.move_aside_sync_root_folder_and_database_files_if_user_has_changed(sync_app_.authentication());
}

std::pair<bool, bool> SyncAppForUI::get_token_from_code_and_set_up_session_renewer(const std::string& code) {
  return sync_app_.authentication().get_token_from_code_and_set_up_session_renewer(code);
}

std::pair<bool, bool> SyncAppForUI::get_token_from_code_with_redirect(const std::string& code,
                                                                      const std::string& redirect_uri) {
  // An empty redirect_uri becomes nullopt, so the exchange sees no redirect rather than an empty
  // one. A non-empty one is passed on, where the interface's default answers {false, false}.
  return sync_app_.authentication().get_token_from_code_and_set_up_session_renewer(
      code, redirect_uri.empty() ? std::nullopt : std::optional<std::string>(redirect_uri));
}

// The address of a reference, so never null here, unlike the interface's default.
QuarnAuthentication* SyncAppForUI::authentication() { return &sync_app_.authentication(); }

void SyncAppForUI::init_persistent_state() { sync_app_.init_persistent_state(); }
void SyncAppForUI::synchronous_auto_update() { sync_app_.synchronous_auto_update(); }

}  // namespace quarn::ui
