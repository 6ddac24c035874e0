// The problem-files window: the items the engine failed to sync, one row per item (name, file-type
// image, short and long reason, help link), a retry-all button, an activity indicator while the
// list is still being determined, and a toggle that also shows the items that failed only because
// another did. A reload that finds problems not listed before posts NewProblemFilesNotification.
// Three controllers make it up, each telling the next one up the count of problem files:
// table -> view -> window -> the UI manager.
//
//   auto window = std::make_shared<WindowsProblemFilesWindowController>(form, dispatcher, callbacks);
//   window->show_window();
//
// Ownership: the UI manager owns the window controller, which owns the view controller, which owns
// the table controller; the form and the dispatcher outlive them.
// Threads: built and destroyed on the UI thread. Reloads run on the thread that posts the status
// notification or on the UI thread (the toggle); redraws and view updates are posted to the UI
// thread. `mutex_` of the table (a leaf) guards the displayed list; it is never held while the
// notification is posted or the delegate is called. Retry all runs on its own SyncThread
// "retry_all_problem_files_thread", joined (bounded) by the view controller's destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/dispatcher.h"
#include "app/ui/pane_controllers.h"
#include "app/ui/port/forms.h"
#include "sync/core/problem_statuses.h"
#include "util/notification_center.h"

namespace quarn {
class SyncThread;
}

namespace quarn::ui {

// Where the window's problems come from (ProblemStatuses in the program).
class ProblemFilesSource {
 public:
  virtual ~ProblemFilesSource() = default;
  // Newest first, without the hidden reasons.
  virtual std::vector<ProblemTuple> all() = 0;
  virtual void show_dependencies(bool visible) = 0;
  virtual void clear_problem_files() = 0;
};

// The source over the item-status table and the item status tracker.
std::shared_ptr<ProblemFilesSource> make_problem_statuses_source();

struct ProblemFilesCallbacks {
  // The application's status now (a SyncAppStatusValue).
  std::function<std::string_view()> current_sync_app_status;
  // The UI manager's retry all, and its count of problem files.
  std::function<void()> handle_retry_all;
  std::function<void(std::int64_t)> problem_files_changed;
  // None: make_problem_statuses_source().
  std::shared_ptr<ProblemFilesSource> source;
  // The sync folder, for the full paths of the tooltips; none: the preference SYNC_DIRECTORY_PATH.
  std::function<std::string()> sync_root;
  // Opens a help link in the browser; none: open_url_in_browser.
  std::function<void(const std::string& url)> open_url;
  // "updating" in the titles instead of "syncing".
  bool drive_mode = false;
};

class WindowsProblemFilesTableViewController {
 public:
  static constexpr std::string_view kSubscriber = "ProblemFilesTableViewController";

  // On the UI thread: clears the stored problem rows (where they are the overlays' source) and
  // subscribes to the status; `delegate` is told the count after every reload.
  WindowsProblemFilesTableViewController(Dispatcher& dispatcher, std::shared_ptr<ProblemFilesSource> source,
                                         std::function<void(std::int64_t)> delegate, ProblemFilesCallbacks callbacks);
  ~WindowsProblemFilesTableViewController();
  WindowsProblemFilesTableViewController(const WindowsProblemFilesTableViewController&) = delete;
  WindowsProblemFilesTableViewController& operator=(const WindowsProblemFilesTableViewController&) = delete;

  // On the UI thread, once: the grid's rows, clicks and tooltips; then a reload with the alert.
  void set_table_view(ProblemFilesGrid& grid);
  void show_dependencies(bool visible);
  // Fetches the list; with `show_change_alert`, posts NewProblemFilesNotification for the problems
  // not listed before (none when there are none).
  void reload_table_view_data(bool show_change_alert = true);
  std::int64_t num_problem_files() const;
  std::vector<ProblemTuple> problem_files() const;

  // The tooltip of the name column: the full path, "Unknown path" without a path, "Unsupported Name
  // on OS" for a path the file system cannot hold.
  std::string tool_tip_for(const ProblemTuple& problem) const;
  // The folder that holds the item, as a full path; empty when there is no path to show.
  std::string folder_of(const ProblemTuple& problem) const;

 private:
  void redraw();
  void cell_clicked(int column, int row);

  Dispatcher& dispatcher_;
  std::shared_ptr<ProblemFilesSource> source_;
  std::function<void(std::int64_t)> delegate_;
  ProblemFilesCallbacks callbacks_;
  ProblemFilesGrid* grid_ = nullptr;  // UI thread
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  mutable std::mutex mutex_;  // guards displayed_
  std::vector<ProblemTuple> displayed_;
  std::optional<Subscription> subscription_;
};

class WindowsProblemFilesViewController {
 public:
  static constexpr std::string_view kSubscriber = "ProblemFilesViewController";

  // On the UI thread. `problem_files_delegate`: the window controller's count.
  WindowsProblemFilesViewController(ProblemFilesForm& form, Dispatcher& dispatcher,
                                    std::function<void(std::int64_t)> problem_files_delegate,
                                    ProblemFilesCallbacks callbacks);
  ~WindowsProblemFilesViewController();
  WindowsProblemFilesViewController(const WindowsProblemFilesViewController&) = delete;
  WindowsProblemFilesViewController& operator=(const WindowsProblemFilesViewController&) = delete;

  void problem_files_changed(std::int64_t num_problem_files);
  // A user action: shows or hides the items failed only for another's failure; reloads without the alert.
  void set_show_dependencies(bool show_dependencies);
  void retry_all();
  WindowsProblemFilesTableViewController& table() { return *table_; }

 private:
  void update_view();

  ProblemFilesForm& form_;
  Dispatcher& dispatcher_;
  std::function<void(std::int64_t)> problem_files_delegate_;
  ProblemFilesCallbacks callbacks_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::mutex status_mutex_;  // guards last_status_
  std::string_view last_status_;
  std::unique_ptr<WindowsProblemFilesTableViewController> table_;
  std::optional<Subscription> subscription_;
  std::mutex workers_mutex_;  // guards workers_
  std::vector<std::shared_ptr<SyncThread>> workers_;
};

class WindowsProblemFilesWindowController final : public ProblemFilesWindowController {
 public:
  // The window's title for a count ("No errors when syncing", "Error syncing 1 file", ...).
  static std::string title_for(std::int64_t num_problem_files, bool drive_mode);

  // On the UI thread: the close box only hides the window (the end of the session closes it).
  WindowsProblemFilesWindowController(ProblemFilesForm& form, Dispatcher& dispatcher, ProblemFilesCallbacks callbacks);
  ~WindowsProblemFilesWindowController() override;

  void show_window() override;
  // Closes the window for good (the program quits); waits for the UI thread.
  void close_window() override;
  void problem_files_changed(std::int64_t num_problem_files);
  WindowsProblemFilesViewController& view() { return *view_; }

 private:
  ProblemFilesForm& form_;
  Dispatcher& dispatcher_;
  ProblemFilesCallbacks callbacks_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::unique_ptr<WindowsProblemFilesViewController> view_;
  std::atomic<bool> closing_for_good_{false};
};

}  // namespace quarn::ui
