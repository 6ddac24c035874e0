// The notification-area menu's model: what the menu asks of the UI manager (its data source and its
// delegate), the full menu of 17 items, and the menu state of every application status.
//
//   TrayMenuStates states(data_source, delegate, /*drive_mode=*/Environment::is_quarn_desktop());
//   const Menu& menu = states.menu_state_for(SyncAppStatusValue::PAUSED);   // "Resume" in place of "Pause"
//
// Every state holds the same 17 top-level items in the same order, all hidden but those the state
// shows. Titles and hidden flags that depend on the data source are functions, evaluated whenever
// the menu is copied onto the native menu. In the mirror mode there is one state per status; in the
// drive mode one for LOGGED_OUT and one for every other status.
//
// Threads: the states are built once and then only read; reads evaluate the data source's answers,
// which any thread may ask. The native menu copies them on the UI thread (TrayMenuController).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/menu.h"

namespace quarn::ui {

// What the menu reads of the application (the UI manager answers).
class ITrayMenuControllerDataSource {
 public:
  virtual ~ITrayMenuControllerDataSource() = default;
  // A SyncAppStatusValue member.
  virtual std::string_view current_sync_app_status() = 0;
  virtual std::string current_error_message() = 0;
  virtual std::int64_t number_of_files_in_process() = 0;
  // Seconds; none while still calculating; 0 means none left.
  virtual std::optional<double> time_remaining_to_sync() = 0;
  virtual std::string formatted_time_remaining_to_sync() = 0;
  virtual std::int64_t number_of_problem_files() = 0;
};

// What the menu's items do (the UI manager carries them out).
class ITrayMenuControllerDelegate {
 public:
  virtual ~ITrayMenuControllerDelegate() = default;
  virtual void handle_pause() = 0;
  virtual void handle_resume() = 0;
  virtual void handle_quit() = 0;
  virtual void handle_logout() = 0;
  virtual void handle_send_logs() = 0;
  virtual void handle_show_problem_files() = 0;
  virtual void handle_login() = 0;
  virtual void handle_quarn_support() = 0;
  virtual void handle_open_folder() = 0;
  virtual void handle_open_site() = 0;
  virtual void handle_preferences() = 0;
};

// The full menu, every item hidden, in menu order (the LOGIN item first, APP_VERSION last). The
// items call the delegate, which must outlive the menu.
std::shared_ptr<Menu> make_tray_menu_state(ITrayMenuControllerDelegate& delegate);

class TrayMenuStates {
 public:
  // `data_source` and `delegate` must outlive the states. Installs the translation first when it
  // is not yet (configure_localization).
  TrayMenuStates(ITrayMenuControllerDataSource& data_source, ITrayMenuControllerDelegate& delegate, bool drive_mode);
  TrayMenuStates(const TrayMenuStates&) = delete;
  TrayMenuStates& operator=(const TrayMenuStates&) = delete;

  // The menu state of a status; ValueError for a text that is no status.
  const Menu& menu_state_for(std::string_view status) const;

 private:
  std::map<std::string_view, std::shared_ptr<Menu>> states_;
  std::shared_ptr<Menu> drive_logged_out_;
  std::shared_ptr<Menu> drive_other_;
  bool drive_mode_;
};

}  // namespace quarn::ui
