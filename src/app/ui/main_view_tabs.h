// The three tabs of the main window, each over its pane of the main form: Status (the status with
// two lines of detail, the pause/resume toggle, the end-of-life banner), Settings (the user, the
// sync folder, the version, Log Out and Open Folder) and Help (Send Logs, the help pages, the
// version). The main view (main_view_controller.h) builds them and enables the one shown.
//
// Ownership: the main view owns its tabs; the pane and the dispatcher outlive them.
// Threads: built and destroyed on the UI thread. `enable` and the setters may be called from any
// thread and post their work to the UI thread; a posted call still queued when the tab has gone does
// nothing. The notification handlers (status, preferences) run on the posting thread and touch the
// pane only through a post. The button handlers run on the UI thread under `ui_entry`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/dispatcher.h"
#include "app/ui/port/forms.h"
#include "sync/preferences_manager.h"
#include "util/notification_center.h"

namespace quarn::ui {

// What the tabs ask of the UI manager and the system; empty members do nothing (or read the
// program's default).
struct MainViewTabCallbacks {
  std::function<void()> handle_pause;
  std::function<void()> handle_resume;
  std::function<void()> handle_logout;
  std::function<void()> handle_open_folder;
  std::function<void()> handle_send_logs;
  std::function<void()> handle_show_problem_files;
  // Opens an address in a new window of the browser; none: open_url_in_browser.
  std::function<void(const std::string& url)> open_url;
  // A preference as text (empty when not set); none: the shared preferences.
  std::function<std::string(PreferenceKey key)> read_preference;
  std::function<void(PreferenceKey key, const std::string& value)> write_preference;
  // The program's version as shown; none: current_version().
  std::function<std::string()> version_text;
};

// The base of the pane controllers: shows or hides its pane, refreshing it before it shows.
class WindowsTabViewController {
 public:
  WindowsTabViewController(Control& view, Dispatcher& dispatcher) : view_(view), dispatcher_(dispatcher) {}
  virtual ~WindowsTabViewController() = default;
  WindowsTabViewController(const WindowsTabViewController&) = delete;
  WindowsTabViewController& operator=(const WindowsTabViewController&) = delete;

  // Posted: enables and shows the pane (after `awake()`), or disables and hides it.
  void enable(bool enabled);

 protected:
  // On the UI thread, before the pane is shown.
  virtual void awake() {}
  void post(std::function<void()> call, std::string what);
  Dispatcher& dispatcher() { return dispatcher_; }

  std::shared_ptr<char> alive_ = std::make_shared<char>();

 private:
  Control& view_;
  Dispatcher& dispatcher_;
};

class WindowsStatusTabViewController final : public WindowsTabViewController {
 public:
  static constexpr std::string_view kSubscriber = "StatusTabViewController";

  // The banners' texts and where their links lead (the setting named).
  struct Banner {
    std::string_view message;
    std::string_view url_setting;
    int link_start;
    int link_length;
  };
  // UPCOMING and URGENT_ACTION_REQUIRED; none for any other level.
  static const Banner* banner_for(int notification_type);

  WindowsStatusTabViewController(StatusPane& pane, Dispatcher& dispatcher, MainViewTabCallbacks callbacks);
  ~WindowsStatusTabViewController() override;

  void set_current_state_text(const std::string& text);
  void set_current_status_description_line_one(const std::string& text);
  void set_current_status_description_line_two(const std::string& text);
  // On the UI thread (the UI manager posts it): NONE hides the banner.
  void set_sync_eol_message_in_status_pane(int notification_type);
  // The toggle shows "on" while not paused, and says what a click does.
  void set_paused_state(bool paused);
  // Posted: the problem-files button names the count; hidden while there is none.
  void set_problem_files_count(std::int64_t count);

 private:
  void set_label_text(Label& label, const std::string& text, std::string what);

  StatusPane& pane_;
  MainViewTabCallbacks callbacks_;
  std::string link_destination_;  // UI thread
  std::optional<Subscription> subscription_;
};

class WindowsSettingsTabViewController final : public WindowsTabViewController {
 public:
  static constexpr std::string_view kSubscriber = "SettingsTabViewController";

  // `refresh_main_view`: the main view's refresh, asked when the migration's state changes.
  WindowsSettingsTabViewController(SettingsPane& pane, Dispatcher& dispatcher, MainViewTabCallbacks callbacks,
                                   std::function<void()> refresh_main_view);
  ~WindowsSettingsTabViewController() override;

  // Reads the user's names and the sync folder and shows them (posted).
  void refresh_ui();

 protected:
  void awake() override;

 private:
  SettingsPane& pane_;
  MainViewTabCallbacks callbacks_;
  std::function<void()> refresh_main_view_;
  std::optional<Subscription> subscription_;
};

class WindowsHelpTabViewController final : public WindowsTabViewController {
 public:
  WindowsHelpTabViewController(HelpPane& pane, Dispatcher& dispatcher, MainViewTabCallbacks callbacks);

 private:
  HelpPane& pane_;
  MainViewTabCallbacks callbacks_;
};

// The callbacks with the program's defaults filled in where empty.
MainViewTabCallbacks with_defaults(MainViewTabCallbacks callbacks);

}  // namespace quarn::ui
