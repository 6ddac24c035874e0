// The hand-over of a verified update package: the running client cannot replace itself, so it
// hands the package to its updater (`quarn-sync-updater`, the user's own process; nothing runs
// with raised privileges) and ends; the relauncher then starts the new build.
//
//   Installer(is_ui_visible, request).launch();   // returns only when the hand-over was abandoned
//
// `launch()`:
//   1. checks the package's archive (every entry plain and relative, the new program inside);
//   2. starts the relauncher for this process, with "restart_minimized" when the window is hidden,
//      to start "<install root>/current/bin/<this program>" once this process has ended;
//   3. makes sure the updater runs (started when stopped, restarted when it was running already,
//      then up to 30 checks 1 s apart);
//   4. sends the request (updater_protocol.h) and waits for the updater's answer: it verifies the
//      package itself, unpacks it into a versioned folder and switches the "current" link;
//   5. records SYNC_QUIT_DUE_TO_AUTOUPDATE and posts RequestSyncShutdownNotification(true).
// Any failure abandons the hand-over, ends the relauncher it started, and the client keeps running.
//
// Threads: the update check's thread ("AutoUpdater" or "SyncAppThread"); its waits block only it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/auto_update/auto_update.h"
#include "app/sync_app_restarter.h"
#include "desktop_utils/seconds.h"

namespace quarn {

class UpdaterServiceControl;

struct InstallerOptions {
  // None: default_updater_service_control().
  std::shared_ptr<UpdaterServiceControl> service;
  // None: updater_socket_path().
  std::optional<std::string> socket_path;
  // None: updater_install_root().
  std::optional<std::string> install_root;
  // The relauncher and this program's arguments; none: the relauncher beside this program and the
  // arguments the user started it with. Its `program` is replaced by the new build's.
  std::optional<RestartCommand> restart_command;
  // The waits between the service checks; none: sleep.
  std::function<void(Seconds)> sleep;
  // How long the updater may take to install; none: 300 s.
  std::optional<Seconds> install_timeout;
};

class Installer {
 public:
  static constexpr std::string_view kMetricModule = "installer";

  Installer(std::function<bool()> is_ui_visible, InstallRequest request, InstallerOptions options = {});

  // The hand-over above; returns when it was abandoned (the client keeps running) or after the
  // shutdown request was posted. Returns true in the second case.
  bool launch();

  // Stops the updater when it runs; true when it was running and has been told to stop. False when
  // it was not, also after an unexpected failure (logged as a warning).
  static bool safe_stop_updater_service();
  static bool safe_stop_updater_service(UpdaterServiceControl& service);

 private:
  bool ensure_updater_runs();

  std::function<bool()> is_ui_visible_;
  InstallRequest request_;
  InstallerOptions options_;
};

}  // namespace quarn
