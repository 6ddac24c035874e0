// How the client makes sure its updater (`quarn-sync-updater`) runs: a small interface over the
// user's service manager. Where the user has a systemd user instance and the unit
// "quarn-sync-updater.service" is installed, `systemctl --user` starts and stops it; elsewhere the
// client starts the updater program beside itself in a session of its own and asks it to stop
// over its socket. Nothing runs with raised privileges: the updater is the user's own process.
//
// Threads: one caller at a time per object. The systemctl calls block the caller (bounded).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_ENUM(UpdaterServiceState, std::string_view, NOT_INSTALLED, STOPPED, RUNNING);

class UpdaterServiceControl {
 public:
  virtual ~UpdaterServiceControl() = default;
  virtual std::string_view state() = 0;
  // Throw std::runtime_error when the service manager refuses.
  virtual void start() = 0;
  virtual void stop() = 0;
};

// systemd's user instance: `systemctl --user is-active|start|stop quarn-sync-updater.service`.
class SystemdUserUpdaterControl final : public UpdaterServiceControl {
 public:
  static constexpr std::string_view kUnitName = "quarn-sync-updater.service";
  // Whether `systemctl --user` answers and knows the unit.
  static bool is_available();
  std::string_view state() override;
  void start() override;
  void stop() override;
};

// The updater program started directly: `<program> --socket <socket> --install-root <root>`.
class SpawnedUpdaterControl final : public UpdaterServiceControl {
 public:
  SpawnedUpdaterControl(std::string program, std::string socket_path, std::string install_root);
  std::string_view state() override;
  void start() override;
  void stop() override;

 private:
  std::string program_;
  std::string socket_path_;
  std::string install_root_;
};

// The systemd unit where there is one, else the updater beside this program.
std::shared_ptr<UpdaterServiceControl> default_updater_service_control();

}  // namespace quarn
