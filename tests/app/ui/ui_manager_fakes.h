// For the UI manager's tests: an application object that records what the UI manager asks of it
// (its shutdown ends nothing), and pane controllers that record every call as "<pane>.<call>".
// Any thread may use them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/dispatcher.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/ui_manager_app.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui::testing {

// A list of lines written from any thread.
class CallLog {
 public:
  // The line is taken by value and moved in, so a caller's temporary is not copied a second time.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // adding. A later call may therefore give a longer list.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Compares whole lines: "app.logout" does not match "app.logout(true)".
  bool contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it as well.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Stands in for the application with answers a test can change while other threads read them,
// which is why the flags are atomic. Commands go to the log as "app.<call>", with their arguments
// where they matter to the tests.
class FakeUIManagerApp final : public UIManagerApp {
 public:
  explicit FakeUIManagerApp(CallLog& log) : log_(log) {}

  // Holds a bare pointer, from which current_status builds a view up to the terminating null. A
  // value stored here must be null-terminated and stay alive, as a string literal does.
  std::atomic<const char*> status{SyncAppStatusValue::LOGGED_OUT.data()};
  std::atomic<bool> refresh_token{true};
  std::atomic<bool> previous_renewer{false};
  std::atomic<bool> renewed_session{false};
  std::atomic<bool> deferred{false};
  std::atomic<int> shutdowns{0};

  std::string_view current_status() override { return status.load(); }
  std::optional<double> get_time_remaining() override { return std::nullopt; }
  void pause_sync() override { log_.add("app.pause_sync"); }
  void resume_sync() override { log_.add("app.resume_sync"); }
  void send_logs() override { log_.add("app.send_logs"); }
  void view_on_quarn(const std::string& sys_path) override { log_.add("app.view_on_quarn(" + sys_path + ")"); }
  // The counter goes up before the line is logged, so a test that has seen the line also sees the
  // new count.
  void shutdown(bool due_to_auto_update) override {
    ++shutdowns;
    log_.add(std::string("app.shutdown(") + (due_to_auto_update ? "true" : "false") + ")");
  }
  void logout(bool user_initiated) override {
    log_.add(std::string("app.logout(") + (user_initiated ? "true" : "false") + ")");
  }
  // There is no sync framework behind this fake, so the two providers below are null and code that
  // asks for them has to cope with that.
  bool sync_framework_initialized() override { return false; }
  const IconOverlayProvider* icon_overlay_provider() override { return nullptr; }
  std::shared_ptr<LocalItemsInfoProvider> local_items_info_provider() override { return nullptr; }
  void start_sync_and_update_ui(bool newly_logged_in, bool allow_welcome) override {
    log_.add(std::string("app.start_sync_and_update_ui(") + (newly_logged_in ? "true" : "false") + ", " +
             (allow_welcome ? "true" : "false") + ")");
  }
  bool has_previous_refresh_token() override { return refresh_token; }
  bool has_previous_session_renewer() override { return previous_renewer; }
  bool has_renewed_session() override { return renewed_session; }
  void set_should_defer_to_ui_login(bool value) override { deferred = value; }
  // Runs the work on the calling thread with the mutex held, and the guard releases it even if the
  // work throws. The mutex is not recursive, so the work must not call this method again.
  void with_authentication_lock(const std::function<void()>& work) override {
    std::lock_guard lock(authentication_mutex_);
    work();
  }
  void move_aside_previous_users_folder() override { log_.add("app.move_aside_previous_users_folder"); }
  // The answer of the next code exchange.
  std::pair<bool, bool> exchange_answer{false, false};
  // The code itself is part of the line, so exchanging "abc" logs "app.exchange(abc)". The answer
  // does not depend on the code and stays {false, false} until a test sets another pair.
  std::pair<bool, bool> get_token_from_code_and_set_up_session_renewer(const std::string& code) override {
    log_.add("app.exchange(" + code + ")");
    return exchange_answer;
  }
  void init_persistent_state() override { log_.add("app.init_persistent_state"); }
  void synchronous_auto_update() override { log_.add("app.synchronous_auto_update"); }

 private:
  // A reference, so the log must outlive the fake. Sharing one log among several fakes puts their
  // calls into one order.
  CallLog& log_;
  // Separate from the log's own mutex, so work done under the authentication lock can still write
  // to the log.
  std::mutex authentication_mutex_;
};

class FakeLoginView final : public LoginViewController {
 public:
  explicit FakeLoginView(CallLog& log) : log_(log) {}
  void enable(bool enabled) override { log_.add(std::string("login.enable(") + (enabled ? "true" : "false") + ")"); }
  void navigate_to_login_url() override { log_.add("login.navigate_to_login_url"); }
  void navigate_to_updating_resource() override { log_.add("login.navigate_to_updating_resource"); }
  bool is_view_visible() override { return false; }

 private:
  CallLog& log_;
};

// The main view; its refresh can be made to wait (the progress timer's tests).
class FakeMainView final : public MainViewController {
 public:
  // The menu may be left null as long as create_native_tray_menu is not called, since that method
  // dereferences it.
  FakeMainView(CallLog& log, Dispatcher& dispatcher, NativeMenu* menu = nullptr)
      : log_(log), dispatcher_(dispatcher), menu_(menu) {}

  // The next refresh on a thread other than `free_thread` waits until `release_refresh`.
  void hold_next_refresh(std::thread::id free_thread) {
    std::lock_guard lock(mutex_);
    hold_ = true;
    free_thread_ = free_thread;
  }
  // Gives up after 60 seconds and returns false. As held_ stays true once set, a call made after
  // the refresh has already stopped returns at once.
  bool wait_until_refresh_is_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  // Nothing sets released_ back to false, so a view can hold one refresh in its life; a later hold
  // would let the refresh straight through.
  void release_refresh() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // True only between the moment a refresh stops and its release.
  bool refresh_is_held() {
    std::lock_guard lock(mutex_);
    return held_ && !released_;
  }
  int refreshes() const { return refreshes_.load(); }

  bool is_host_available() override { return true; }
  NativeMenu& create_native_tray_menu() override { return *menu_; }
  Dispatcher& dispatcher() override { return dispatcher_; }
  void enable(bool enabled) override { log_.add(std::string("main.enable(") + (enabled ? "true" : "false") + ")"); }
  void show_or_hide_all_elements(bool show) override {
    log_.add(std::string("main.show_or_hide_all_elements(") + (show ? "true" : "false") + ")");
  }
  // Counts before it takes the lock, so a refresh that is being held is already included in
  // refreshes().
  void refresh() override {
    ++refreshes_;
    std::unique_lock lock(mutex_);
    // The free thread passes without using up the hold, which stays in place for the first refresh
    // from another thread.
    if (hold_ && std::this_thread::get_id() != free_thread_) {
      // Cleared at once, so only this refresh waits and those after it run through.
      hold_ = false;
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, without which release_refresh could not take it. The condition
      // covers false wake-ups and a release that came before the wait.
      changed_.wait(lock, [this] { return released_; });
    }
  }
  // Only logged: visible_ follows set_window_visibility alone, so closing or activating the window
  // does not change what is_window_visible returns.
  void close_window() override { log_.add("main.close_window"); }
  void activate_and_show() override { log_.add("main.activate_and_show"); }
  void switch_to_status_tab() override { log_.add("main.switch_to_status_tab"); }
  void switch_to_help_tab() override { log_.add("main.switch_to_help_tab"); }
  void set_sync_eol_message_in_status_pane(int type) override {
    log_.add("main.set_sync_eol_message_in_status_pane(" + std::to_string(type) + ")");
  }
  void set_tray_icon(const std::string& frame) override { log_.add("main.set_tray_icon(" + frame + ")"); }
  void set_window_visibility(bool visible) override {
    visible_ = visible;
    log_.add(std::string("main.set_window_visibility(") + (visible ? "true" : "false") + ")");
  }
  bool is_window_visible() override { return visible_; }
  Form* get_main_view() override { return nullptr; }

 private:
  CallLog& log_;
  Dispatcher& dispatcher_;
  NativeMenu* menu_;
  // Atomic because it is read and written without mutex_, unlike the hold flags below.
  std::atomic<bool> visible_{false};
  std::atomic<int> refreshes_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
  bool released_ = false;
  std::thread::id free_thread_;
};

class FakeFolderSettings final : public FolderSettingsViewController {
 public:
  explicit FakeFolderSettings(CallLog& log) : log_(log) {}
  void enable(bool enabled) override { log_.add(std::string("folder.enable(") + (enabled ? "true" : "false") + ")"); }
  // Both names go into the line in parameter order, so "A" and "b" give
  // "folder.set_user_info_text_fields(A, b)".
  void set_user_info_text_fields(const std::string& display_user_name, const std::string& login_name) override {
    log_.add("folder.set_user_info_text_fields(" + display_user_name + ", " + login_name + ")");
  }

 private:
  CallLog& log_;
};

class FakeWelcome final : public WelcomeViewController {
 public:
  explicit FakeWelcome(CallLog& log) : log_(log) {}
  void enable(bool enabled) override { log_.add(std::string("welcome.enable(") + (enabled ? "true" : "false") + ")"); }
  // Agrees to close each time and leaves no line in the log.
  bool window_should_close() override { return true; }

 private:
  CallLog& log_;
};

class FakeProblemFiles final : public ProblemFilesWindowController {
 public:
  explicit FakeProblemFiles(CallLog& log) : log_(log) {}
  void show_window() override { log_.add("problems.show_window"); }
  void close_window() override { log_.add("problems.close_window"); }

 private:
  CallLog& log_;
};

class FakeEolDialog final : public EolDialogWindowController {
 public:
  explicit FakeEolDialog(CallLog& log) : log_(log) {}
  // Public, so a test can also start with the dialog already open.
  std::atomic<bool> visible{false};
  bool is_visible() override { return visible; }
  // The flag changes before the line is logged, so whoever sees the line finds is_visible()
  // already true; hide_window keeps the same order.
  void show_window() override {
    visible = true;
    log_.add("eol.show_window");
  }
  void hide_window() override {
    visible = false;
    log_.add("eol.hide_window");
  }
  // The type is written as its plain number, so 2 ends the line with "(2)".
  void update_contents_for_notification_type(int type) override {
    log_.add("eol.update_contents_for_notification_type(" + std::to_string(type) + ")");
  }

 private:
  CallLog& log_;
};

}  // namespace quarn::ui::testing
