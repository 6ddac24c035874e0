// The main window's controller: the tool bar of the three tabs (Status, Settings, Help) and which
// one is shown, the Status tab's texts, the window's close box (it only hides the window; the end of
// the desktop session closes it), bringing the window forward, and the host of the notification-area
// icon and menu. The texts of the Status tab are computed by `compute_status_texts` (pure); the tab
// controllers are in main_view_tabs.h.
//
//   auto view = std::make_shared<WindowsMainViewController>(form, dispatcher, callbacks);  // UI thread
//   view->refresh();                                                                      // any thread
//
// Ownership: the UI manager owns the controller; the form and the dispatcher outlive it.
// Threads: built and destroyed on the UI thread; every operation may be called from any thread and
// carries its work to the UI thread (posted; `close_window` waits). `refresh()` computes the texts
// on the caller's thread. A posted call still queued when the controller has gone does nothing. The
// flags read by other threads are atomics; `texts_mutex_` (a leaf) guards the last texts shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/dispatcher.h"
#include "app/ui/main_view_tabs.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/forms.h"
#include "desktop_utils/enum.h"

namespace quarn::ui {

// The tabs of the main window (integer values) and their names.
QUARN_ENUM(MainViewTabItems, int, (Status, 0), (Settings, 1), (Help, 2));

// What the Status tab shows for a status.
struct StatusTexts {
  std::string message;
  std::string line_one;
  std::string line_two;
  friend bool operator==(const StatusTexts&, const StatusTexts&) = default;
};

struct StatusTextInputs {
  std::string_view status;  // a SyncAppStatusValue
  std::int64_t files_in_process = 0;
  // The time remaining as shown (asked only while files sync).
  std::function<std::string()> formatted_time_remaining;
  // The previous generation's migration shows its migrating display.
  bool migrating_ui = false;
  // The stored last-synced time (LAST_SYNCED_TIME), none when never synced.
  std::optional<std::string> last_synced_time;
  // The present local time as shown ("1:00PM, Apr 20").
  std::string now;
};

struct StatusTextResult {
  StatusTexts texts;
  // The last-synced time to store (only in COMPLETE).
  std::optional<std::string> store_last_synced_time;
};

// COMPLETE "Synced" with "Last synced: <now>" (stored); SCANNING "Scanning"; IN_PROGRESS "Syncing"
// with "1 file remaining" or "<n> files remaining" and the time remaining when files sync; OFFLINE
// "Not Connected" with the stored last-synced time; PAUSED the application's name with "Sync is
// paused"; any other status the application's name. While
// the migrating display shows, COMPLETE's line one is "This may take a few minutes..." and every
// message but SCANNING's is "Migrating".
StatusTextResult compute_status_texts(const StatusTextInputs& inputs);

// What the main view asks of the UI manager and the system; every member may be empty (nothing then
// happens, or the default answer).
struct MainViewCallbacks {
  // Signed in: the window may be shown, a tray click opens the folder.
  std::function<bool()> is_logged_in;
  // Asked when the user closes the window: false keeps it open (and shown).
  std::function<bool()> window_should_close;
  std::function<std::string_view()> current_status;
  std::function<std::int64_t()> number_of_files_in_process;
  std::function<std::string()> formatted_time_remaining;
  // The problem files the problem-files window lists; none: 0.
  std::function<std::int64_t()> number_of_problem_files;
  // Whether the previous generation's migration shows its migrating display; none: Gen3Migration.
  std::function<bool()> should_show_migrating_ui;
  // The present local time as shown; none: format_datetime of now.
  std::function<std::string()> now_text;
  // The tabs' delegate (commands, preferences, browser).
  MainViewTabCallbacks tabs;
};

class WindowsMainViewController final : public MainViewController {
 public:
  // On the UI thread. Builds the three tabs, attaches the tool bar, the close box and the tray
  // icon's clicks, and shows the Status tab.
  WindowsMainViewController(MainForm& form, Dispatcher& dispatcher, MainViewCallbacks callbacks);
  ~WindowsMainViewController() override;
  WindowsMainViewController(const WindowsMainViewController&) = delete;
  WindowsMainViewController& operator=(const WindowsMainViewController&) = delete;

  // ITrayMenuHost
  bool is_host_available() override { return !closed_.load(); }
  NativeMenu& create_native_tray_menu() override { return form_.tray_menu(); }
  Dispatcher& dispatcher() override { return dispatcher_; }

  // MainViewController
  void enable(bool enabled) override;
  void show_or_hide_all_elements(bool show) override;
  void refresh() override;
  void close_window() override;
  void activate_and_show() override;
  void switch_to_status_tab() override { switch_tab(MainViewTabItems::Status); }
  void switch_to_help_tab() override { switch_tab(MainViewTabItems::Help); }
  void set_sync_eol_message_in_status_pane(int notification_type) override;
  void set_tray_icon(const std::string& frame) override;
  void set_window_visibility(bool visible) override;
  bool is_window_visible() override { return visible_.load(); }
  Form* get_main_view() override;

  // Shows the tab (a MainViewTabItems value); ValueError for any other.
  void switch_tab(int destination_tab);
  // The tab shown last (a MainViewTabItems value).
  int active_tab() const { return active_tab_.load(); }
  // The three texts of the Status tab, as last set.
  void set_sync_status_message(const std::string& message, const std::string& line_one = "",
                               const std::string& line_two = "");

 private:
  void tab_button_clicked(int selected_tab);
  void close_requested(FormClosingEvent& event);
  WindowsTabViewController& tab(int tab_item);
  void post(std::function<void()> call, std::string what);

  MainForm& form_;
  Dispatcher& dispatcher_;
  MainViewCallbacks callbacks_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::unique_ptr<WindowsStatusTabViewController> status_tab_;
  std::unique_ptr<WindowsSettingsTabViewController> settings_tab_;
  std::unique_ptr<WindowsHelpTabViewController> help_tab_;
  std::atomic<int> active_tab_{MainViewTabItems::Status};
  std::atomic<bool> elements_shown_{false};
  std::atomic<bool> visible_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace quarn::ui
