#include "sync/migration/migrations/migration_4_to_new_metrics_collector.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "log/log.h"
#include "platform/file_manager/file_manager.h"

namespace quarn {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Deletes the former store's files in `folder`. Only entries of the kind the store made are touched:
// regular files named "*.dump" and real folders named "tmp-*" (a link is never followed).
void delete_old_store_files(const std::filesystem::path& folder) {
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::filesystem::file_status status = entry.symlink_status();
    if (std::filesystem::is_regular_file(status) && ends_with(name, ".dump")) {
      QLOG_INFO("Deleting old stored metrics file {}", entry.path().string());
      std::filesystem::remove(entry.path());
    } else if (std::filesystem::is_directory(status) && name.starts_with("tmp-")) {
      QLOG_INFO("Deleting old pending metrics folder {}", entry.path().string());
      std::filesystem::remove_all(entry.path());
    }
  }
}

}  // namespace

void Migration_4_ToNewMetricsCollector::up() {
  try {
    const std::optional<std::string> folder =
        FileManager::get_directory_sys_path(DirectoryType::SYNC_METRICS_DIRECTORY, false);
    std::error_code error;
    if (!folder || !std::filesystem::is_directory(*folder, error)) return;
    delete_old_store_files(*folder);
  } catch (const std::exception& error) {
    QLOG_WARNING(
        "Raised exception {} while attempting to delete old metrics collector files.  This is not a problem and will "
        "be ignored.",
        error.what());
  }
}

}  // namespace quarn
