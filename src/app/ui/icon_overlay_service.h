// The overlay icons of the file manager: for each path the extension asks which overlay to draw
// (a SyncIconOverlay integer), answered by the engine's IconOverlayProvider; NoOverlay until the
// framework is initialised and its provider could be fetched.
//
// `IconOverlayService` holds the platform-neutral part; `SocketIconOverlayService` hosts it on the
// per-user socket "overlay.sock" (see ShellSocketHost and README.md): "overlay" {"path"} answers
// {"overlay": n}, "overlays" {"paths": [...]} answers {"overlays": [n, ...]}, "log" {"message"}
// logs the extension's text as one quoted value with its control characters escaped, and
// "subscribe" makes the connection receive {"event": "refresh", "path": "<full path>" or ""}
// lines whenever overlays should be redrawn (all of them for ""). With
// `app.use_item_status_tracker_for_icon_overlay` off, overlay requests are refused (the extension
// then reads the item-status database and the sync-root text file). While hosting, the service is
// the platform's redraw hook (os::set_shell_change_hook), which counts as listened to while a
// connection is subscribed, and each time the host opens (also after a fault rebuilt it) every
// overlay is refreshed.
//
// Built once by the UI manager; started right after the context-menu service when a user has signed
// in (the host is made once the framework is initialised, as the thread "IconOverlayService"
// serves it), stopped right after it. A host that cannot be made is logged and the program goes on.
//
// Threads: overlay requests run on the host's thread; the provider answers concurrently with the
// engine. `host_mutex_` serialises creating and closing the host; the host's thread never takes it
// (a fault is rebuilt inside the host).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ui/context_menu_service.h"
#include "app/ui/framework_dependent_service.h"
#include "util/lock_rank.h"

namespace quarn {
class IconOverlayProvider;
class IconOverlayRefresher;
}  // namespace quarn

namespace quarn::ui {

class ShellSocketHost;

class IconOverlayService : public FrameworkDependentService {
 public:
  IconOverlayService(std::function<bool()> get_sync_framework_initialized,
                     std::function<const IconOverlayProvider*()> get_icon_overlay_provider);

  virtual void start_service() {}
  virtual void stop_service() {}

  // The overlay of the path (a SyncIconOverlay value).
  int get_sync_icon_overlay_info(const std::string& sys_path) { return overlays_.overlay_for_sys_path(sys_path); }

 private:
  FrameworkOverlaySource overlays_;
};

class SocketIconOverlayService final : public IconOverlayService {
 public:
  static constexpr std::string_view kSocketName = "overlay.sock";

  // `refresher`: asks for the redraws when the host opens; none: a new IconOverlayRefresher.
  SocketIconOverlayService(std::function<bool()> get_sync_framework_initialized,
                           std::function<const IconOverlayProvider*()> get_icon_overlay_provider,
                           SocketServiceOptions options = {}, std::shared_ptr<IconOverlayRefresher> refresher = nullptr);
  ~SocketIconOverlayService() override;

  void start_service() override;
  void stop_service() override;
  bool is_hosting() const;
  std::filesystem::path socket_path() const;
  // How many times the host was rebuilt after a fault.
  std::size_t rebuilds() const;

 private:
  void create_and_host();
  void close_host();
  void on_opened();
  nlohmann::json handle(const nlohmann::json& request);

  SocketServiceOptions options_;
  std::shared_ptr<IconOverlayRefresher> refresher_;
  bool serve_overlays_;
  mutable RankedMutex host_mutex_{LockLevel::shell_service_host};
  // Shared with the redraw hook, which holds it weakly: a redraw under way when the host goes away
  // finds it closed or gone.
  std::shared_ptr<ShellSocketHost> host_;
  bool host_created_ = false;
};

}  // namespace quarn::ui
