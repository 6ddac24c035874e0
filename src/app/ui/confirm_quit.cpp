/*
 * Decides whether quitting needs a question and, if so, puts it. In the drive mode the open files
 * are fetched on a worker thread and waited for with a limit, the message is built from them and
 * the sync state, and the modal answer decides. The list travels as an optional: an empty one
 * means no open files, none means the answer is not known, and the two lead to different
 * questions.
 */
#include "app/ui/confirm_quit.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/ui/modal_alert.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

namespace {

constexpr std::size_t kListedHandles = 10;

// The answer of the worker, shared with it: it may end after the wait gave up.
struct HandlesAnswer {
  std::mutex mutex;  // guards the members below
  std::condition_variable ready;
  bool done = false;
  std::optional<std::vector<OpenFileHandle>> handles;
};

// The drive's open files, or none when it did not answer within the timeout or failed.
std::optional<std::vector<OpenFileHandle>> ask_for_open_files(const OpenFileHandlesSource& source,
                                                              std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<HandlesAnswer>();
  // The worker holds its own copy of the source and a share of the answer, so it can still finish
  // after this function has returned on a timeout.
  auto thread = std::make_shared<SyncThread>(
      [answer, source] {
        // The source is asked before the mutex is taken. The timed wait must get the mutex back
        // before it can return, so a slow source called under it would hold the caller past the
        // timeout.
        std::optional<std::vector<OpenFileHandle>> handles;
        try {
          // No channel to ask: no file is open through the drive.
          handles = source().value_or(std::vector<OpenFileHandle>{});
        } catch (const std::exception& error) {
          // The answer stays none but is still marked done, so the waiter learns of the failure at
          // once and not after the full timeout.
          QLOG_WARNING("The drive could not tell its open files: {}", error.what());
        }
        std::lock_guard lock(answer->mutex);
        answer->handles = std::move(handles);
        answer->done = true;
        answer->ready.notify_all();
      },
      "OpenFileHandlesQuery", true);
  thread->start();
  std::unique_lock lock(answer->mutex);
  // Testing done covers a worker that finished before the wait began, as well as spurious
  // wake-ups.
  if (!answer->ready.wait_for(lock, timeout, [&] { return answer->done; })) {
    QLOG_WARNING("The drive did not tell its open files within {} ms", timeout.count());
    return std::nullopt;
  }
  return answer->handles;
}

}  // namespace

std::string confirm_quit_message(bool sync_done, const std::optional<std::vector<OpenFileHandle>>& handles) {
  std::string message;
  if (!sync_done) message += L("File sync is in progress. You may lose data if you quit now.\n ");
  if (!handles) {
    message += L("Quarn could not tell whether files are open in other applications. Close them before quitting "
                 "or you may lose data.\n");
    return message;
  }
  if (handles->empty()) return message;
  message += L("You have the following Quarn files open in other applications. Close them before quitting or you "
               "may lose data.\n");
  for (std::size_t i = 0; i < handles->size() && i < kListedHandles; ++i) {
    message += "\n" + (*handles)[i].application_name + "\t" + (*handles)[i].vpath;
  }
  // With 13 open files, 10 are listed and the last line says 3 more; with exactly 10 there is no
  // such line.
  if (handles->size() > kListedHandles) {
    message += "\n" + fmt::format(fmt::runtime(L("... (and {} more)")), handles->size() - kListedHandles);
  }
  return message;
}

bool confirm_quit(Form* parent, std::string_view sync_app_status, const ConfirmQuitOptions& options) {
  if (!options.drive_mode) return true;
  // Starts as an empty list, not none: without a source there is nothing unknown to warn about.
  std::optional<std::vector<OpenFileHandle>> handles = std::vector<OpenFileHandle>{};
  if (options.open_file_handles) handles = ask_for_open_files(options.open_file_handles, options.timeout);
  const bool sync_done =
      sync_app_status == SyncAppStatusValue::LOGGED_OUT || sync_app_status == SyncAppStatusValue::COMPLETE;
  // An unknown list falls through to the question even when sync is done.
  if (sync_done && handles && handles->empty()) return true;
  const std::string message = confirm_quit_message(sync_done, handles);
  const std::string title = L("Are you sure you want to quit?");
  const std::string_view button =
      options.show_alert ? options.show_alert(message, title, AlertBoxType::OK_CANCEL, parent)
                         : ModalAlert::show_alert_box(message, title, AlertBoxType::OK_CANCEL, parent);
  return button == AlertBoxButton::DefaultButton;
}

}  // namespace quarn::ui
