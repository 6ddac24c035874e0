/*
 * Shows the problem files of the sync engine in a window and keeps list, title and retry button in
 * step with the application's status. A completed sync queues a reload to the UI thread; the table
 * fetches the list, compares it with the one shown, posts an alert for new entries and queues a
 * redraw. The count then climbs through delegates from table to view to window and on to the
 * caller's callback. Queued work holds a weak reference to its controller's `alive_`, so calls
 * that run after the controller is gone do nothing.
 */
#include "app/ui/problem_files_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/ui/ui_entry.h"
#include "app/ui/ui_notifications.h"
#include "app/ui/ui_utils.h"
#include "desktop_utils/string_utils.h"
#include "log/decorators.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

using Status = SyncAppStatusValue;
using log::decorators::user_action;

// Keeps one ProblemStatuses for its whole life, because the dependency toggle and the fetch that
// follows it have to reach the same object.
class ProblemStatusesSource final : public ProblemFilesSource {
 public:
  std::vector<ProblemTuple> all() override { return statuses_.all(ProblemSortDirection::DESCENDING); }
  void show_dependencies(bool visible) override { statuses_.show_dependencies(visible); }
  void clear_problem_files() override { statuses_.clear_problem_files(); }

 private:
  ProblemStatuses statuses_;
};

// Posts `call` to run on the UI thread only while the owner of `alive` exists.
void post_while_alive(Dispatcher& dispatcher, const std::shared_ptr<char>& alive, std::function<void()> call,
                      std::string what) {
  // The expiry check holds for the whole of `call` because the controllers are destroyed on the UI
  // thread too, so none can go away between the check and the end of the call.
  dispatcher.post(
      [weak = std::weak_ptr<char>(alive), call = std::move(call)] {
        if (!weak.expired()) call();
      },
      std::move(what));
}

// The table-content log of a click.
void log_table_content_clicked(const std::string& message) {
  QLOG_INFO("User action: problem files table content clicked: {}", message);
}

// Runs once, in the window controller, before the callbacks are copied to the view and the table.
// Both rely on it: the view calls `current_sync_app_status` and the table uses `source` without a
// check for empty. `handle_retry_all` and `problem_files_changed` may stay empty and are tested
// where they are called.
ProblemFilesCallbacks with_defaults(ProblemFilesCallbacks callbacks) {
  if (!callbacks.source) callbacks.source = make_problem_statuses_source();
  if (!callbacks.sync_root) {
    callbacks.sync_root = [] { return get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text().value_or(""); };
  }
  if (!callbacks.open_url) callbacks.open_url = [](const std::string& url) { open_url_in_browser(url); };
  // SETUP is neither SCANNING nor IN_PROGRESS, so the activity indicator stays hidden until a real
  // status arrives.
  if (!callbacks.current_sync_app_status) callbacks.current_sync_app_status = [] { return Status::SETUP; };
  return callbacks;
}

}  // namespace

std::shared_ptr<ProblemFilesSource> make_problem_statuses_source() { return std::make_shared<ProblemStatusesSource>(); }

// ---- The table ---------------------------------------------------------------------------------

WindowsProblemFilesTableViewController::WindowsProblemFilesTableViewController(
    Dispatcher& dispatcher, std::shared_ptr<ProblemFilesSource> source, std::function<void(std::int64_t)> delegate,
    ProblemFilesCallbacks callbacks)
    : dispatcher_(dispatcher),
      source_(std::move(source)),
      delegate_(std::move(delegate)),
      callbacks_(std::move(callbacks)) {
  // Cleared before the subscription and before the first reload in `set_table_view`, so that
  // neither finds the rows stored earlier.
  source_->clear_problem_files();
  // The handler holds the controller only while it exists: the reload it asks for is queued to the
  // UI thread, even when the status is posted there, since the reload asks the item status tracker,
  // whose lock is never taken inside a notification delivery.
  Dispatcher* ui = &dispatcher_;
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [ui, weak = std::weak_ptr<char>(alive_), self = this](const SyncAppStatusNotification& n) {
        // Other statuses leave the list as it is; only a finished sync reloads it.
        if (n.current_status() != Status::COMPLETE) return;
        ui->queue(
            [weak, self] {
              if (!weak.expired()) self->reload_table_view_data(true);
            },
            "ProblemFilesTable.reload");
      });
}

// A reload queued before the unsubscribe may still run afterwards; it finds `alive_` expired and
// returns without touching the controller.
WindowsProblemFilesTableViewController::~WindowsProblemFilesTableViewController() {
  if (subscription_) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *subscription_);
}

void WindowsProblemFilesTableViewController::set_table_view(ProblemFilesGrid& grid) {
  // Set before the reload below, since a redraw without a grid does nothing. The displayed list is
  // still empty at this point, so that reload reports every problem it finds as new.
  grid_ = &grid;
  grid.set_row_height(75);
  grid.on_cell_content_click(ui_entry("ProblemFilesTable.cell_content_click",
                                      [this](int column, int row) { cell_clicked(column, row); }));
  grid.on_cell_tool_tip_text_needed([this](int column, int row) -> std::string {
    // Declared outside the inner call so that its early returns, for another column or a row out
    // of range, give an empty tooltip.
    std::string tip;
    run_ui_entry("ProblemFilesTable.tool_tip_text_needed", [&] {
      if (column != ProblemFilesGrid::kFileNameColumn) return;
      // Held while `tool_tip_for` asks `sync_root`, so that callback must not call
      // `num_problem_files` or `problem_files`: the mutex is not recursive.
      std::lock_guard lock(mutex_);
      // The grid is redrawn by a posted call, so for a moment it can show more rows than the new
      // list holds.
      if (row < 0 || row >= static_cast<int>(displayed_.size())) return;
      tip = tool_tip_for(displayed_[static_cast<std::size_t>(row)]);
    });
    return tip;
  });
  reload_table_view_data(true);
}

void WindowsProblemFilesTableViewController::show_dependencies(bool visible) { source_->show_dependencies(visible); }

void WindowsProblemFilesTableViewController::reload_table_view_data(bool show_change_alert) {
  // Fetched before the lock is taken, so readers of the displayed list do not wait for the source.
  std::vector<ProblemTuple> fresh = source_->all();
  std::vector<ProblemTuple> added;
  std::int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (show_change_alert) {
      for (const ProblemTuple& problem : fresh) {
        // With A and B displayed and B and C fetched, only C is added. A drops out silently, and
        // is reported as new again if a later reload brings it back.
        if (std::find(displayed_.begin(), displayed_.end(), problem) == displayed_.end()) added.push_back(problem);
      }
    }
    displayed_ = fresh;
    count = static_cast<std::int64_t>(displayed_.size());
  }
  // The new list is already in place here, so a subscriber that asks for `problem_files` gets the
  // list the alert is about.
  if (!added.empty()) NotificationCenter::get_shared_instance().notify(NewProblemFilesNotification(std::move(added)));
  QLOG_INFO("Retrieved new list of problem files: {} problem files", count);
  redraw();
  // Has to come after the lock is released: the view's delegate leads to `update_view`, which
  // calls `num_problem_files` and takes the same mutex.
  if (delegate_) delegate_(count);
}

std::int64_t WindowsProblemFilesTableViewController::num_problem_files() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(displayed_.size());
}

std::vector<ProblemTuple> WindowsProblemFilesTableViewController::problem_files() const {
  std::lock_guard lock(mutex_);
  return displayed_;
}

void WindowsProblemFilesTableViewController::redraw() {
  // The rows are built when the call runs, not when it is posted, so of several queued redraws
  // each shows the latest list.
  post_while_alive(
      dispatcher_, alive_,
      [this] {
        if (grid_ == nullptr) return;
        std::vector<ProblemFileTableRow> rows;
        for (const ProblemTuple& problem : problem_files()) {
          const std::string name = ProblemStatuses::get_file_name(problem);
          const ItemStatusFSSpecificReasonDetail info = ProblemStatuses::get_problem_reason_info(problem);
          rows.push_back({.file_name = name,
                          .short_description = info.short_text,
                          .long_description = info.long_text,
                          .image_name = file_type_image_name_for_filename(name),
                          .link = info.url,
                          .folder = folder_of(problem)});
        }
        grid_->set_rows(std::move(rows));
      },
      "ProblemFilesTable.redraw");
}

void WindowsProblemFilesTableViewController::cell_clicked(int column, int row) {
  log_table_content_clicked(fmt::format("ColumnIndex={}, RowIndex={}", column, row));
  if (column != ProblemFilesGrid::kHelpLinkColumn || grid_ == nullptr) return;
  // Taken from the grid and not from `displayed_`, which may already be newer: the link opened is
  // the one in the row the user sees.
  const std::vector<ProblemFileTableRow> rows = grid_->rows();
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  const std::string& link = rows[static_cast<std::size_t>(row)].link;
  log_table_content_clicked("help link clicked, url=" + link);
  if (!link.empty()) callbacks_.open_url(link);
}

namespace {

// The item's full path (the relative path joined to the sync folder); none for a problem without a
// path or with a name the file system cannot hold (a NUL, bytes that are no text).
std::optional<std::filesystem::path> full_path_of(const ProblemTuple& problem, const std::string& sync_root) {
  if (problem.path.empty() || problem.path.find('\0') != std::string::npos || !is_valid_utf8(problem.path)) {
    return std::nullopt;
  }
  // Purely textual, so it also works for items that are not on disk: "/home/u/Sync" and
  // "a/../b.txt" give "/home/u/Sync/b.txt". The problem's path has to be relative, as joining an
  // absolute one would drop the sync folder.
  return (std::filesystem::path(sync_root) / problem.path).lexically_normal();
}

}  // namespace

std::string WindowsProblemFilesTableViewController::folder_of(const ProblemTuple& problem) const {
  const std::optional<std::filesystem::path> full = full_path_of(problem, callbacks_.sync_root());
  return full ? full->parent_path().string() : "";
}

std::string WindowsProblemFilesTableViewController::tool_tip_for(const ProblemTuple& problem) const {
  // Tested apart from `full_path_of`, which answers none both for an empty path and for an
  // unusable name, while the user gets a different text for each.
  if (problem.path.empty()) return L("Unknown path");
  const std::optional<std::filesystem::path> path = full_path_of(problem, callbacks_.sync_root());
  if (!path) return L("Unsupported Name on OS");
  std::string full = path->string();
  constexpr std::string_view extended_prefix = R"(\\?\)";
  // For example `\\?\C:\Sync\a.txt` is shown as `C:\Sync\a.txt`.
  if (full.starts_with(extended_prefix)) full.erase(0, extended_prefix.size());
  return full;
}

// ---- The view ----------------------------------------------------------------------------------

WindowsProblemFilesViewController::WindowsProblemFilesViewController(
    ProblemFilesForm& form, Dispatcher& dispatcher, std::function<void(std::int64_t)> problem_files_delegate,
    ProblemFilesCallbacks callbacks)
    : form_(form),
      dispatcher_(dispatcher),
      problem_files_delegate_(std::move(problem_files_delegate)),
      callbacks_(std::move(callbacks)),
      last_status_(callbacks_.current_sync_app_status()) {
  // Built before the subscription and the click handlers below, which all end in calls that use
  // `table_`.
  table_ = std::make_unique<WindowsProblemFilesTableViewController>(
      dispatcher_, callbacks_.source, [this](std::int64_t count) { problem_files_changed(count); }, callbacks_);
  Dispatcher* ui = &dispatcher_;
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [ui, weak = std::weak_ptr<char>(alive_), self = this](const SyncAppStatusNotification& n) {
        // Only a view is carried into the queued call and kept in `last_status_`, so the text
        // behind it has to outlive the notification.
        const std::string_view status = n.current_status();
        ui->queue(  // after the delivery: the view's update reloads nothing inside it either
            [weak, self, status] {
              if (weak.expired()) return;
              {
                std::lock_guard lock(self->status_mutex_);
                if (self->last_status_ == status) return;
                self->last_status_ = status;
              }
              // Outside the block above because `update_view` locks `status_mutex_` itself.
              self->update_view();
            },
            "ProblemFilesView.status_changed");
      });
  form_.attempting_to_sync_label().set_text(L("Attempting to sync..."));
  form_.retry_button().set_text(L("Retry All"));
  form_.show_dependencies().set_text(L("Also show items waiting on another item's problem"));
  form_.retry_button().on_click(ui_entry(
      "ProblemFilesView.retry_clicked",
      user_action(*this, {.class_name = "ProblemFilesViewController", .method_name = "onRetryAllClick"},
                  [this] { retry_all(); })));
  form_.show_dependencies().on_click(ui_entry(
      "ProblemFilesView.show_dependencies_clicked",
      user_action(*this, {.class_name = "ProblemFilesViewController", .method_name = "onShowDependenciesClick"},
                  [this] { set_show_dependencies(form_.show_dependencies().is_toggled_on()); })));
  // Its reload reports the count at once, while the window controller is still constructing this
  // view. The window's delegate therefore must not use its `view_`.
  table_->set_table_view(form_.problem_files_grid_view());
  update_view();
}

WindowsProblemFilesViewController::~WindowsProblemFilesViewController() {
  if (subscription_) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, *subscription_);
  std::vector<std::shared_ptr<SyncThread>> workers;
  {
    std::lock_guard lock(workers_mutex_);
    // Swapped out so that the joins run without the lock. Each worker is waited for up to five
    // seconds, on the UI thread, so three stuck ones could hold it for fifteen.
    workers.swap(workers_);
  }
  for (const auto& worker : workers) worker->join(Seconds(5));
}

void WindowsProblemFilesViewController::problem_files_changed(std::int64_t num_problem_files) {
  if (problem_files_delegate_) problem_files_delegate_(num_problem_files);
  update_view();
}

void WindowsProblemFilesViewController::set_show_dependencies(bool show_dependencies) {
  QLOG_INFO("User action: show dependencies set to {}", show_dependencies);
  table_->show_dependencies(show_dependencies);
  // No alert: items that appear through the toggle are not new failures. They do enter the
  // displayed list, so a later reload with the alert does not report them either.
  table_->reload_table_view_data(false);
}

void WindowsProblemFilesViewController::retry_all() {
  auto thread = std::make_shared<SyncThread>(
      [retry = callbacks_.handle_retry_all] {
        if (retry) retry();
      },
      "retry_all_problem_files_thread", true);
  {
    std::lock_guard lock(workers_mutex_);
    // Drops the finished workers on each retry, which keeps the list from growing while the window
    // lives.
    std::erase_if(workers_, [](const std::shared_ptr<SyncThread>& worker) { return !worker->is_alive(); });
    workers_.push_back(thread);
  }
  thread->start();
}

void WindowsProblemFilesViewController::update_view() {
  std::string_view status;
  {
    std::lock_guard lock(status_mutex_);
    status = last_status_;
  }
  // With three problems, SCANNING shows the indicator and disables the retry button; COMPLETE
  // hides the indicator and enables it. With none, the button is disabled in either case.
  const bool determining = status == Status::SCANNING || status == Status::IN_PROGRESS;
  const std::int64_t count = table_ ? table_->num_problem_files() : 0;
  post_while_alive(
      dispatcher_, alive_,
      [this, determining, count] {
        form_.spinner_image().set_visible(determining);
        form_.attempting_to_sync_label().set_visible(determining);
        form_.retry_button().set_visible(true);
        form_.retry_button().set_enabled(!determining && count > 0);
      },
      "ProblemFilesView.update_view");
}

// ---- The window --------------------------------------------------------------------------------

std::string WindowsProblemFilesWindowController::title_for(std::int64_t num_problem_files, bool drive_mode) {
  const std::string word = drive_mode ? L("updating") : L("syncing");
  // The translated text is known only at run time, so `fmt::runtime` is needed, and each
  // translation has to keep its placeholders in this order. Three files in drive mode give "Error
  // updating 3 files".
  if (num_problem_files <= 0) return fmt::format(fmt::runtime(L("No errors when {}")), word);
  if (num_problem_files == 1) return fmt::format(fmt::runtime(L("Error {} 1 file")), word);
  return fmt::format(fmt::runtime(L("Error {} {} files")), word, num_problem_files);
}

WindowsProblemFilesWindowController::WindowsProblemFilesWindowController(ProblemFilesForm& form, Dispatcher& dispatcher,
                                                                         ProblemFilesCallbacks callbacks)
    : form_(form), dispatcher_(dispatcher), callbacks_(with_defaults(std::move(callbacks))) {
  form_.on_form_closing(ui_entry("ProblemFilesWindow.form_closing", [this](FormClosingEvent& event) {
    // The close box only hides the window; the program's quit and the session's end close it.
    if (event.close_reason != CloseReason::WINDOWS_SHUTDOWN && !closing_for_good_.load()) event.cancel = true;
    form_.set_visible(false);
  }));
  // Set before the view is built, because building it runs the first reload, whose count then
  // replaces this title.
  form_.set_text(title_for(0, callbacks_.drive_mode));
  view_ = std::make_unique<WindowsProblemFilesViewController>(
      form_, dispatcher_, [this](std::int64_t count) { problem_files_changed(count); }, callbacks_);
}

WindowsProblemFilesWindowController::~WindowsProblemFilesWindowController() = default;

void WindowsProblemFilesWindowController::show_window() {
  post_while_alive(
      dispatcher_, alive_,
      [this] {
        if (form_.is_closed()) return;
        // Restored first, since making a minimized window visible would not bring it back up.
        if (form_.window_state() == FormWindowState::MINIMIZED) form_.set_window_state(FormWindowState::NORMAL);
        form_.set_visible(true);
        form_.activate();
      },
      "ProblemFilesWindow.show_window");
}

void WindowsProblemFilesWindowController::close_window() {
  // Set before the close, whose handler reads it: the reason passed is USER_CLOSING, which would
  // otherwise be cancelled and only hide the window.
  closing_for_good_ = true;
  dispatcher_.invoke([this] { form_.close(CloseReason::USER_CLOSING); }, "ProblemFilesWindow.close_window");
}

void WindowsProblemFilesWindowController::problem_files_changed(std::int64_t num_problem_files) {
  const std::string title = title_for(num_problem_files, callbacks_.drive_mode);
  // The title text is copied into the posted call, while the count goes on to the callback
  // directly, on the calling thread.
  post_while_alive(dispatcher_, alive_, [this, title] { form_.set_text(title); }, "ProblemFilesWindow.set_title");
  if (callbacks_.problem_files_changed) callbacks_.problem_files_changed(num_problem_files);
}

}  // namespace quarn::ui
