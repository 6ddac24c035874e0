/*
 * Drives the switch to a new build in a fixed sequence: package check, relauncher, updater
 * service, request, shutdown notice. launch() is the entry point and calls ensure_updater_runs()
 * between starting the relauncher and sending the request. Once the relauncher is up, each later
 * return of false goes through end_relauncher() first, because a relauncher left behind would
 * still act when this process ends. The static safe_stop_updater_service() overloads stand apart
 * from that sequence and need no Installer object.
 */
#include "app/auto_update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/auto_update/package_archive.h"
#include "app/auto_update/updater_protocol.h"
#include "app/auto_update/updater_service_control.h"
#include "app/sync_app_notification.h"
#include "conf/configuration.h"
#include "log/log.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "remote_logging/metrics_models.h"
#include "util/app_metric_sink.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// The descriptor number under which the relauncher finds the handle of this process; the same
// constant goes into its arguments and into passed_fds, so the two must stay equal.
constexpr int kWaitFdInRelauncher = 3;
// Used by both loops in ensure_updater_runs(), so with the default sleep a restart can take about
// 30 s to stop plus 30 s to start.
constexpr int kServiceChecks = 30;

// Ends the relauncher of an abandoned hand-over and reaps it.
void end_relauncher(std::optional<os::ChildProcess>& relauncher) {
  // An empty optional means there is nothing to end, so the call does nothing.
  if (!relauncher) return;
  try {
    relauncher->handle().send_signal(SIGKILL);
    relauncher->wait(10s);
  } catch (const std::exception& error) {
    // A failure here is only logged: the caller is already abandoning the update and still has to
    // return false to its own caller.
    QLOG_WARNING("Cannot end the relauncher (pid {}): {}", relauncher->pid(), error.what());
  }
  relauncher.reset();
}

}  // namespace

// Fills the options that later code dereferences without a check. restart_command and
// install_timeout may stay empty, as launch() picks their defaults when it needs them.
Installer::Installer(std::function<bool()> is_ui_visible, InstallRequest request, InstallerOptions options)
    : is_ui_visible_(std::move(is_ui_visible)), request_(std::move(request)), options_(std::move(options)) {
  if (!options_.service) options_.service = default_updater_service_control();
  if (!options_.socket_path) options_.socket_path = updater_socket_path();
  if (!options_.install_root) options_.install_root = updater_install_root();
  if (!options_.sleep) options_.sleep = [](Seconds s) { std::this_thread::sleep_for(std::chrono::duration<double>(s.count())); };
}

bool Installer::launch() {
  const auto max_size = static_cast<std::uint64_t>(Configuration::get_shared_instance().get_int("auto_update.max_package_size"));
  // 1. The archive must be one the updater will unpack, with the program in it.
  RestartCommand command = options_.restart_command ? *options_.restart_command : SyncAppRestarter().command();
  // Taken before command.program is overwritten below. With a program "/x/bin/app" the name is
  // "app", the archive must hold "bin/app", and the relauncher gets "<install
  // root>/current/bin/app".
  const std::string program_name = std::filesystem::path(command.program).filename().string();
  try {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const os::UniqueFd package(::open(request_.package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!package) throw PackageArchiveError("cannot open the package");
    const PackageArchiveEntries entries = check_package_archive(package.get(), max_size);
    const std::string wanted = "bin/" + program_name;
    // Paths are compared whole, so "lib/bin/app" does not count, and neither does a folder called
    // "bin/app".
    if (std::none_of(entries.begin(), entries.end(),
                     [&](const PackageArchiveEntry& e) { return !e.is_folder && e.path == wanted; })) {
      throw PackageArchiveError(fmt::format("the package holds no {}", wanted));
    }
  } catch (const PackageArchiveError& error) {
    QLOG_ERROR("Unable to locate the new program in the update bundle: {}", error.what());
    QLOG_ERROR("Unzip of {} failed. Update will not proceed.", request_.package_path);
    return false;
  }

  // 2. The relauncher starts the new build once this process has ended.
  command.program = (std::filesystem::path(*options_.install_root) / "current" / "bin" / program_name).string();
  // The window is asked at this moment, not at construction. An empty callback counts as a hidden
  // window.
  command.mode = is_ui_visible_ && is_ui_visible_() ? "do_not_wait_for_message" : "restart_minimized";
  std::optional<os::ChildProcess> relauncher;
  try {
    const std::vector<std::string> argv = SyncAppRestarter::relauncher_argv(command, kWaitFdInRelauncher);
    QLOG_INFO("Launching restarter with command: {}", fmt::join(argv, " "));
    // A handle to the process itself, not its pid, is passed on: a pid can be reused after the
    // process ends, while the handle keeps meaning this process.
    std::optional<os::ProcessHandle> self = os::ProcessHandle::open(::getpid());
    if (!self) throw std::system_error(ESRCH, std::generic_category(), "pidfd of this process");
    // The new session detaches the relauncher from this process's session and terminal, since it
    // has to outlive this process.
    relauncher.emplace(os::spawn_process(
        argv, {.passed_fds = {{self->fd(), kWaitFdInRelauncher}}, .new_session = true}));
    QLOG_DEBUG("process {} started", relauncher->pid());
    // A wait of zero only catches a relauncher that has already exited. One that fails later goes
    // unnoticed here.
    if (const auto status = relauncher->wait(0ms)) {
      QLOG_ERROR("restarter terminated with return code {}", *status);
      relauncher.reset();
    }
  } catch (const std::exception& error) {
    QLOG_ERROR("Cannot start the relauncher: {}", error.what());
    relauncher.reset();
  }
  // Reached with an empty optional both when starting threw and when the child had already exited,
  // so one check covers the two cases.
  if (!relauncher) {
    QLOG_ERROR("Restarter process failed to launch. Update will not proceed.");
    return false;
  }

  // 3. The updater runs.
  bool runs = false;
  // An exception from the service control becomes runs == false, so the relauncher is ended on the
  // same path as for an updater that did not start.
  try {
    runs = ensure_updater_runs();
  } catch (const std::exception& error) {
    QLOG_ERROR("Cannot control the updater: {}", error.what());
  }
  if (!runs) {
    QLOG_ERROR("Start updater service failed. Killing Restarter process. Update will not proceed.");
    end_relauncher(relauncher);
    return false;
  }

  // 4. The request, and the updater's answer.
  UpdaterRequest request;
  // The updater is another process and may have another working directory, so a relative path
  // could name a different file there.
  request.package_path = std::filesystem::absolute(request_.package_path).string();
  request.signature_hex = request_.signature.value_or("");
  request.pid = ::getpid();
  request.expected_version = request_.expected_version;
  request.running_version = request_.current_version;
  request.logs_directory = request_.logs_directory;
  UpdaterReply reply;
  try {
    // The timeout goes from fractional seconds to whole milliseconds, cutting off the rest: 300.0
    // s becomes 300000 ms and 1.2345 s becomes 1234 ms.
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(options_.install_timeout.value_or(Seconds(300.0)).count()));
    reply = send_updater_request(*options_.socket_path, request, timeout);
  } catch (const std::exception& error) {
    QLOG_ERROR("Updater service socket is not open. Updater service is either not running or was unable to open "
               "the socket: {}", error.what());
    QLOG_ERROR("failed asking updater service to install. Killing Restarter process. Update will not proceed.");
    end_relauncher(relauncher);
    return false;
  }
  // The exchange worked but the answer was no. This is kept apart from the exception above so that
  // the log shows the updater's own reason.
  if (!reply.installed) {
    QLOG_ERROR("The updater refused the update to {}: {}", request_.expected_version, reply.error);
    QLOG_ERROR("failed asking updater service to install. Killing Restarter process. Update will not proceed.");
    end_relauncher(relauncher);
    return false;
  }

  // 5. This process ends; the relauncher goes on by itself.
  QLOG_INFO("quitting sync");
  // Recorded before the shutdown request is posted, while the client is still certain to be
  // running.
  AppMetric metric{.metric_type = std::string(DashboardMetrics::SYNC_QUIT_DUE_TO_AUTOUPDATE),
                   .module = std::string(kMetricModule)};
  metric.key_values = {{"next_version", request_.expected_version}};
  record_app_metric(metric);
  NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification(true));
  return true;
}

bool Installer::ensure_updater_runs() {
  UpdaterServiceControl& service = *options_.service;
  // The state is read once and decides the branch: every state other than NOT_INSTALLED and
  // STOPPED takes the stop-and-start path, not just RUNNING.
  const std::string_view state = service.state();
  if (state == UpdaterServiceState::NOT_INSTALLED) {
    QLOG_ERROR("Sync Updater Service does not exist.");
    return false;
  }
  if (state == UpdaterServiceState::STOPPED) {
    service.start();
  } else {
    QLOG_ERROR("Sync Updater Service was running before auto-update.");
    service.stop();
    bool started = false;
    // Starts the service at the first check that no longer sees RUNNING. If checks 0 and 1 see it
    // running and check 2 does not, two sleeps pass before start(). If all 30 see it running,
    // start() is never called and the update is abandoned.
    for (int i = 0; i < kServiceChecks && !started; ++i) {
      if (service.state() == UpdaterServiceState::RUNNING) {
        options_.sleep(Seconds(1.0));
        continue;
      }
      service.start();
      started = true;
    }
    if (!started) {
      QLOG_ERROR("Couldn't restart service - old service did not stop in time.");
      return false;
    }
  }
  // start() returning is not taken as proof that the service is up. The first check comes at once,
  // so a service that is already running costs no sleep.
  for (int i = 0; i < kServiceChecks; ++i) {
    if (service.state() == UpdaterServiceState::RUNNING) return true;
    options_.sleep(Seconds(1.0));
  }
  QLOG_ERROR("Failed to start Sync Updater Service.");
  return false;
}

bool Installer::safe_stop_updater_service() {
  try {
    // Obtaining the control sits inside the try as well, so a failure there also ends as a logged
    // false.
    const auto service = default_updater_service_control();
    return safe_stop_updater_service(*service);
  } catch (const std::exception& error) {
    QLOG_WARNING("Unexpected error stopping update service: {}", error.what());
    return false;
  }
}

bool Installer::safe_stop_updater_service(UpdaterServiceControl& service) {
  try {
    // Only RUNNING leads to a stop. The call does not check afterwards that the service has ended,
    // so true does not mean it is gone.
    if (service.state() != UpdaterServiceState::RUNNING) return false;
    service.stop();
    return true;
  } catch (const std::exception& error) {
    QLOG_WARNING("Unexpected error stopping update service: {}", error.what());
    return false;
  }
}

}  // namespace quarn
