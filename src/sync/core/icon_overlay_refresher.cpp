#include "sync/core/icon_overlay_refresher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "db_model/db_file_policies.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "os/shell.h"
#include "platform/file_manager/file_manager.h"
#include "sync/core/sync_thread.h"
#include "util/fs_errors.h"
#include "util/sync_root_paths.h"
#include "util/win/win_file_utils.h"

namespace quarn {

CallAggregator::CallAggregator(std::function<void()> function, Seconds delay, Sleep sleep)
    : state_(std::make_shared<State>()) {
  state_->function = std::move(function);
  state_->delay = delay;
  state_->sleep = sleep ? std::move(sleep) : Sleep(background_thread_sleep);
}

CallAggregator::~CallAggregator() {
  std::vector<std::shared_ptr<SyncThread>> runs;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    runs.swap(state_->runs);
  }
  for (const auto& thread : runs) thread->join(Seconds(state_->delay.count() + 1.0));
}

void CallAggregator::call() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending || state_->closed) return;
    state_->pending = true;
    std::erase_if(state_->runs, [](const std::shared_ptr<SyncThread>& thread) { return !thread->is_alive(); });
  }
  try {
    auto thread =
        SyncThread::invoke_function_on_worker_thread([state = state_] { run(state); }, "AggregateCalls", true);
    std::lock_guard lock(state_->mutex);
    state_->runs.push_back(std::move(thread));
  } catch (const std::system_error& error) {
    std::lock_guard lock(state_->mutex);
    state_->pending = false;
    QLOG_ERROR("Could not start the aggregated call: {}", error.what());
  }
}

bool CallAggregator::is_pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void CallAggregator::run(const std::shared_ptr<State>& state) {
  state->sleep(state->delay);
  {
    // A call from here on arms the next run, so that no change after this run's start goes unserved.
    std::lock_guard lock(state->mutex);
    state->pending = false;
    if (state->closed) return;
  }
  try {
    state->function();
  } catch (const std::exception& error) {
    QLOG_ERROR("The aggregated call failed: {}", error.what());
  }
}

void touch_file(const std::string& sys_path) {
  if (::utimensat(AT_FDCWD, sys_path.c_str(), nullptr, 0) == 0) return;
  if (errno == ENOENT) {
    QLOG_WARNING("File does not exist: {}", sys_path);
    return;
  }
  QLOG_ERROR("Could not touch {}: {}", sys_path, std::error_code(errno, std::generic_category()).message());
}

namespace {

std::string default_item_status_db_sys_path() {
  if (auto location = DBFilePolicies::location(DBFileKind::ITEM_STATUS_DATABASE_FILE)) return *location;
  return FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE, false);
}

}  // namespace

IconOverlayRefresher::IconOverlayRefresher(std::optional<std::string> item_status_db_sys_path,
                                           CallAggregator::Sleep sleep)
    : item_status_db_sys_path_(item_status_db_sys_path ? std::move(*item_status_db_sys_path)
                                                       : default_item_status_db_sys_path()),
      touch_database_([path = item_status_db_sys_path_] { touch_file(path); }, kDatabaseTouchDelay,
                      std::move(sleep)) {}

bool IconOverlayRefresher::item_redraws_wanted() const { return os::shell_change_listened(); }

void IconOverlayRefresher::refresh_overlay_for_path(std::string_view path) {
  touch_database_.call();
  std::string sys_path;
  try {
    sys_path = get_sys_path_from_relative_path(path);
  } catch (const FSResourceNotFoundError& error) {
    QLOG_DEBUG("The sync root no longer exists; no redraw of {}: {}", path, error);
    return;
  } catch (const FSPathError& error) {
    QLOG_INFO("unable to get the path to {} due to {}", path, error);
    return;
  } catch (const std::exception& error) {
    QLOG_INFO("unable to get the path to {} due to {}", path, error);
    return;
  }
  try {
    refresh_path(sys_path);
  } catch (const std::exception& error) {
    QLOG_ERROR("unable to refresh the path to {} due to {}", sys_path, error);
  }
}

void IconOverlayRefresher::refresh_overlays_for_all_paths() {
  touch_database_.call();
  try {
    refresh_all_paths();
  } catch (const std::exception& error) {
    QLOG_ERROR("unable to refresh all paths due to {}", error);
  }
}

}  // namespace quarn
