// Whether the previous generation is installed on this computer, and its removal.
//
// Linux carries no installer database of the previous generation: `is_installed` answers whether
// the marker named by the setting `gen3.installed_marker_path` exists (the empty default: never
// installed). The removal (`uninstall`) runs the platform uninstaller, a replaceable hook with the
// result contract of the desktop platforms: true when the previous generation is gone. The default
// hook cannot run an installer here, so with the marker present it fails; either way it removes the
// previous generation's application-data folder, but only when that folder passes the guard of
// gen3_folder_guard and holds the previous generation's user file (so never when it is, holds or
// lies in this client's own data). Removing old links and logs does nothing on Linux.
//
// Class operations; any thread. The hook is guarded by `hook_mutex()` and is called without it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarn {

class Gen3InstallUtils {
 public:
  Gen3InstallUtils() = delete;

  // True when the previous generation succeeded in being removed.
  using Uninstaller = std::function<bool()>;

  static bool is_installed();
  // Runs the uninstaller, records "GEN3_UNINSTALL" (module "Gen3InstallUtils", tags `reason` and
  // `succeeded`) and answers whether it succeeded. An error of the uninstaller propagates.
  static bool uninstall(std::string_view reason = "Unknown");

  // Replaces the uninstaller; nullptr restores the default.
  static void set_uninstaller(Uninstaller uninstaller);
  // The default uninstaller (see the header).
  static bool default_uninstaller();
  // Removes the previous generation's application-data folder when the guard lets it; true when
  // it is gone (or was never there).
  static bool remove_gen3_app_data_folder();
};

}  // namespace quarn
