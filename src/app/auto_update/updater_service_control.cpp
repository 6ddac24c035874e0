/*
 * Offers two ways to run the updater behind one interface, and default_updater_service_control
 * picks between them. The systemd variant judges everything by systemctl's exit code. The spawned
 * variant asks over the updater's socket instead and keeps no handle to the child, so its state()
 * and stop() also work on an updater that an earlier client started. No state is cached: each
 * query runs its checks again.
 */
#include "app/auto_update/updater_service_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/auto_update/updater_protocol.h"
#include "os/process.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Runs systemctl --user with the arguments; its exit code (-1 when it could not run or hung).
int systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"systemctl", "--user", "--quiet"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  try {
    os::ChildProcess child = os::spawn_process(argv, {.discard_output = true});
    const std::optional<int> status = child.wait(30s);
    // A command that hangs is killed after 30 seconds and then given up to 5 more to be reaped, so
    // a call can block for about 35 seconds.
    if (!status) {
      child.handle().send_signal(SIGKILL);
      child.wait(5s);
      return -1;
    }
    // Death by a signal has no exit code and becomes -1, which callers treat like any other
    // nonzero result.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  } catch (const std::system_error&) {
    return -1;
  }
}

bool updater_answers(const std::string& socket_path) {
  try {
    // A request it must refuse: only the answer counts.
    UpdaterRequest probe;
    // decode_updater_request refuses "ping" right after reading the type, so the empty fields sent
    // along are not examined and the probe can neither install nor stop anything.
    probe.type = "ping";
    send_updater_request(socket_path, probe, 2000ms);
    return true;
  } catch (const UpdaterProtocolError&) {
    return true;  // it answered (or closed) after accepting the connection
  } catch (const std::system_error&) {
    // This includes a timeout: an updater that accepts the connection but stays silent for 2
    // seconds counts as not running.
    return false;
  }
}

}  // namespace

bool SystemdUserUpdaterControl::is_available() {
  if (!os::find_program_on_path("systemctl")) return false;
  // "cat" succeeds only when the user manager runs and knows the unit.
  return systemctl({"cat", std::string(kUnitName)}) == 0;
}

std::string_view SystemdUserUpdaterControl::state() {
  // "cat" has to come first, because "is-active" fails both for a stopped unit and for an unknown
  // one.
  if (systemctl({"cat", std::string(kUnitName)}) != 0) return UpdaterServiceState::NOT_INSTALLED;
  return systemctl({"is-active", std::string(kUnitName)}) == 0 ? UpdaterServiceState::RUNNING
                                                               : UpdaterServiceState::STOPPED;
}

void SystemdUserUpdaterControl::start() {
  // Any nonzero result throws, including the -1 for a systemctl that is missing or hung.
  if (systemctl({"start", std::string(kUnitName)}) != 0) throw std::runtime_error("systemctl --user start failed");
}

void SystemdUserUpdaterControl::stop() {
  if (systemctl({"stop", std::string(kUnitName)}) != 0) throw std::runtime_error("systemctl --user stop failed");
}

SpawnedUpdaterControl::SpawnedUpdaterControl(std::string program, std::string socket_path, std::string install_root)
    : program_(std::move(program)), socket_path_(std::move(socket_path)), install_root_(std::move(install_root)) {}

std::string_view SpawnedUpdaterControl::state() {
  // The program file is checked before the socket, so an updater still running after its file was
  // removed reports NOT_INSTALLED.
  if (::access(program_.c_str(), X_OK) != 0) return UpdaterServiceState::NOT_INSTALLED;
  return updater_answers(socket_path_) ? UpdaterServiceState::RUNNING : UpdaterServiceState::STOPPED;
}

void SpawnedUpdaterControl::start() {
  // In a session of its own, with none of this process's descriptors: it outlives the client.
  os::ChildProcess child = os::spawn_process({program_, "--socket", socket_path_, "--install-root", install_root_},
                                             {.discard_output = false, .new_session = true});
  // A zero wait only catches a child that has already ended. Returning normally does not mean the
  // socket is listening yet; state() tells that.
  if (child.wait(0ms)) throw std::runtime_error("the updater ended at once");
}

void SpawnedUpdaterControl::stop() {
  UpdaterRequest request;
  request.type = "stop";
  try {
    send_updater_request(socket_path_, request, 5000ms);
  } catch (const std::system_error& error) {
    // Other errors, such as a timeout, are passed on, since the updater may still be running.
    if (error.code().value() == ENOENT || error.code().value() == ECONNREFUSED) return;  // not running
    throw;
  }
}

std::shared_ptr<UpdaterServiceControl> default_updater_service_control() {
  if (SystemdUserUpdaterControl::is_available()) return std::make_shared<SystemdUserUpdaterControl>();
  // The link names the running executable whatever the working directory or argv[0]: /opt/q/client
  // leads to /opt/q/quarn-sync-updater. read_symlink throws if the link cannot be read.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return std::make_shared<SpawnedUpdaterControl>((self.parent_path() / kUpdaterProgramName).string(),
                                                 updater_socket_path(), updater_install_root());
}

}  // namespace quarn
