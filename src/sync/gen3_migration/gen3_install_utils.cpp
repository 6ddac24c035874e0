/*
 * Detects an installation by a configured marker path and removes what it left behind. An
 * uninstall call takes a copy of the replaceable hook, runs it or the default, and records the
 * outcome as a metric. The default leads to the folder removal, which asks the folder guard before
 * it deletes anything.
 */
#include "sync/gen3_migration/gen3_install_utils.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "conf/configuration.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "sync/gen3_migration/gen3_file_manager.h"
#include "sync/gen3_migration/gen3_folder_guard.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

// The mutex and the hook are function-local statics, so they are built on first use and can be
// reached during the static initialisation of other files.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

Gen3InstallUtils::Uninstaller& hook() {
  static Gen3InstallUtils::Uninstaller uninstaller;
  return uninstaller;
}

// Looks at the entry itself without following a link, so a dangling link still counts as present.
bool lexists(const std::string& sys_path) {
  struct stat status{};
  return ::lstat(sys_path.c_str(), &status) == 0;
}

}  // namespace

bool Gen3InstallUtils::is_installed() {
  const Configuration& config = Configuration::get_shared_instance();
  if (!config.contains("gen3.installed_marker_path")) return false;
  const std::string marker = config.get_string("gen3.installed_marker_path");
  return !marker.empty() && lexists(marker);
}

bool Gen3InstallUtils::remove_gen3_app_data_folder() {
  std::string folder;
  try {
    folder = Gen3FileManager::app_data_sys_path();
  } catch (const std::exception& error) {
    QLOG_DEBUG("No gen3 application data folder: {}", error.what());
    return true;
  }
  if (!lexists(folder)) return true;
  // The user file inside the folder serves as the marker; a folder without it is kept and the
  // result is false.
  const auto refusal = gen3_folder_refusal(folder, [](const std::string& path) {
    return lexists(os::join_path(path, Gen3FileManager::kPreferencesFileName));
  });
  if (refusal) {
    QLOG_WARNING("The gen3 application data folder {} is kept: {}", folder, *refusal);
    return false;
  }
  QLOG_INFO("Removing the gen3 application data folder {}", folder);
  // Cleared by each reported failure, so one entry that could not be removed makes the whole
  // result false.
  bool removed = true;
  os::remove_tree(folder, [&removed](const std::string& sys_path, int error_number) {
    removed = false;
    QLOG_WARNING("Could not remove {} of the gen3 application data: errno {}", sys_path, error_number);
  });
  return removed;
}

bool Gen3InstallUtils::default_uninstaller() {
  bool succeeded = true;
  if (is_installed()) {
    QLOG_WARNING("Gen3 is installed, but this platform has no uninstaller for it");
    succeeded = false;
  }
  // The result is left out on purpose of the return value: a kept folder is logged but does not
  // turn the uninstallation into a failure.
  remove_gen3_app_data_folder();
  return succeeded;
}

void Gen3InstallUtils::set_uninstaller(Uninstaller uninstaller) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(uninstaller);
}

bool Gen3InstallUtils::uninstall(std::string_view reason) {
  // The hook is copied under the lock and called after its release, so a slow uninstaller does not
  // block set_uninstaller and may even call it without a deadlock.
  Uninstaller uninstaller;
  {
    std::lock_guard lock(hook_mutex());
    uninstaller = hook();
  }
  const bool succeeded = uninstaller ? uninstaller() : default_uninstaller();
  // Old links and old logs: the previous generation left none on this platform.
  record_app_metric(AppMetric{.metric_type = "GEN3_UNINSTALL",
                              .module = "Gen3InstallUtils",
                              .extra_tags = {{"reason", std::string(reason)}, {"succeeded", succeeded ? "True" : "False"}}});
  return succeeded;
}

}  // namespace quarn
