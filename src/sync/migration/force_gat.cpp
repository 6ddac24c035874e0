#include "sync/migration/force_gat.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "db_model/db_files.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {
namespace {

bool exists(const std::string& sys_path) {
  struct stat info;
  return ::lstat(sys_path.c_str(), &info) == 0;
}

}  // namespace

bool force_gat(const ForceGatOptions& options) {
  std::string last_error = "no attempt was made";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0) {
      if (options.sleep) {
        options.sleep(options.retry_delay);
      } else {
        main_or_background_thread_sleep(options.retry_delay);
      }
    }
    try {
      const std::string sys_path = FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE, false);
      const bool existed = exists(sys_path);
      // The side files go too: SQLite would pair a stale write-ahead log with the next file of the
      // name and bring the old state back.
      remove_database_files(sys_path);
      if (existed) {
        QLOG_INFO("A GAT will happen the next time Sync framework starts.");
      } else {
        QLOG_INFO("A GAT will happen the next time Sync framework starts (monitor_state.db was already missing).");
      }
      return true;
    } catch (const std::system_error& error) {
      last_error = error.what();  // an operating-system error: tried again
    } catch (const std::exception& error) {
      last_error = error.what();
      break;
    }
  }
  QLOG_ERROR("Raised exception {} while attempting to delete MONITOR_STATE_DATABASE_FILE. The GAT will not happen.",
             last_error);
  return false;
}

}  // namespace quarn
