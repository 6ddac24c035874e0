// The notification-area menu on the screen: one native menu of the 17 items of TrayMenuState,
// built once, whose items are shown, hidden, retitled, enabled and given their actions anew from the
// menu state of the current application status (TrayMenuStates).
//
//   TrayMenuController menu(ui_manager, ui_manager, host, drive_mode);   // on the UI thread
//   menu.refresh();                                                       // any thread
//
// `refresh()` (also run at construction and for each SyncAppStatusNotification whose status differs
// from the last one seen, label "TrayMenuController") posts the copy to the UI thread without
// waiting; the state of the status of that moment is chosen, and its titles and hidden flags
// evaluated, when the copy runs there (so a refresh posted earlier never brings back an older state). The Help submenu keeps the texts and actions it was built
// with. A click runs the action registered for its native item last; a click of an item never
// registered logs "Received handle click for unknown sender {}".
//
// Threads: built on the UI thread; refresh and the notifications from any thread; the native items
// and the sender registry are touched on the UI thread only. `mutex_` (a leaf) guards the last status
// seen and the subscription. Posted copies hold the controller's state weakly: a copy that runs
// after the controller has gone does nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/ui/dispatcher.h"
#include "app/ui/port/controls.h"
#include "app/ui/tray_menu.h"
#include "util/notification_center.h"

namespace quarn::ui {

// The window that holds the native menu (the main view controller on this platform).
class ITrayMenuHost {
 public:
  virtual ~ITrayMenuHost() = default;
  // Whether the form that holds the menu still exists.
  virtual bool is_host_available() = 0;
  // The form's pre-built context menu of the icon (trayMenu). UI thread.
  virtual NativeMenu& create_native_tray_menu() = 0;
  // The dispatcher of the form's UI thread.
  virtual Dispatcher& dispatcher() = 0;
};

class TrayMenuController {
 public:
  // On the UI thread. The delegate, the data source and the host must outlive the controller.
  TrayMenuController(ITrayMenuControllerDelegate& delegate, ITrayMenuControllerDataSource& data_source,
                     ITrayMenuHost& host, bool drive_mode);
  ~TrayMenuController();
  TrayMenuController(const TrayMenuController&) = delete;
  TrayMenuController& operator=(const TrayMenuController&) = delete;

  void refresh();

 private:
  struct State;
  // On the UI thread: copies every top-level item of the state onto its native item.
  static void apply(State& state, const Menu& menu_state);

  ITrayMenuControllerDataSource& data_source_;
  ITrayMenuHost& host_;
  std::shared_ptr<State> state_;
  std::mutex mutex_;  // guards last_status_ and subscription_
  std::string_view last_status_;
  std::optional<Subscription> subscription_;
};

}  // namespace quarn::ui
