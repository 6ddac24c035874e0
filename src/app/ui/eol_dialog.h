// The end-of-life dialog: a window over the main form's child form with the level's title, a link
// line to the announcement, the next steps, a button that opens the successor's installation page,
// and a close button. The user can hide it but never close it for good: closing only hides it (the
// end of the desktop session closes it). The UI manager's end-of-life loop fills, shows and hides it.
//
// Ownership: the UI manager; the form and the dispatcher outlive it.
// Threads: built and destroyed on the UI thread. `update_contents_for_notification_type`,
// `show_window`, `hide_window` and `close_window` may be called from any thread and post;
// `is_visible` answers the flag they set (an atomic), never waiting for the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/ui/dispatcher.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/forms.h"

namespace quarn::ui {

class WindowsEolDialogWindowController final : public EolDialogWindowController {
 public:
  // On the UI thread. `open_url`: opens an address in a new browser window; none: the browser.
  WindowsEolDialogWindowController(EolDialogForm& form, Dispatcher& dispatcher,
                                   std::function<void(const std::string& url)> open_url = {});

  bool is_visible() override { return visible_.load(); }
  void show_window() override;
  void hide_window() override;
  // The texts of UPCOMING, ACTION_REQUIRED or URGENT_ACTION_REQUIRED (ValueError for another level,
  // raised to the caller).
  void update_contents_for_notification_type(int notification_type) override;
  // Closes the form as its close box does (it hides).
  void close_window();

 private:
  void post(std::function<void()> call, std::string what);

  EolDialogForm& form_;
  Dispatcher& dispatcher_;
  std::function<void(const std::string& url)> open_url_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::atomic<bool> visible_{false};
};

}  // namespace quarn::ui
