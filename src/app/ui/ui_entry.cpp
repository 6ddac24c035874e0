#include "app/ui/ui_entry.h"

#include "desktop_utils/exc_info.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"

namespace quarn::ui {

void report_ui_entry_exception(std::string_view where) noexcept {
  try {
    QLOG_EXCEPTION("Unhandled exception in UI entry {}", where);
    SyncThread::post_unhandled_exception(current_thread_name(), current_exc_info());
  } catch (...) {
    // The report itself failed (the notification center is gone at exit): nothing is left to tell.
  }
}

}  // namespace quarn::ui
