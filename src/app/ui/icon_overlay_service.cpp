/*
 * Answers the file manager extension's overlay requests over a local socket and pushes redraw
 * events to the connections subscribed to it. Starting waits for the framework; create_and_host
 * then builds the host, installs the redraw hook and opens the host, in that order. Requests
 * arrive as JSON in handle, which gets the overlay numbers through the base class. host_mutex_
 * guards host_ during creation, closing and the status queries.
 */
#include "app/ui/icon_overlay_service.h"

#include <fmt/format.h>

#include "app/ui/shell_socket_host.h"
#include "conf/configuration.h"
#include "desktop_utils/log/log.h"
#include "os/runtime_dir.h"
#include "os/shell.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/icon_overlay_refresher.h"

namespace quarn::ui {

// overlays_ keeps a reference to this object's own base part, which is built before the member and
// destroyed after it, so the reference holds for the member's whole life.
IconOverlayService::IconOverlayService(std::function<bool()> get_sync_framework_initialized,
                                       std::function<const IconOverlayProvider*()> get_icon_overlay_provider)
    : FrameworkDependentService(std::move(get_sync_framework_initialized)),
      overlays_(*this, std::move(get_icon_overlay_provider)) {}

// The setting behind serve_overlays_ is read once, here; a later change of the configuration does
// not reach this object.
SocketIconOverlayService::SocketIconOverlayService(std::function<bool()> get_sync_framework_initialized,
                                                   std::function<const IconOverlayProvider*()> get_icon_overlay_provider,
                                                   SocketServiceOptions options,
                                                   std::shared_ptr<IconOverlayRefresher> refresher)
    : IconOverlayService(std::move(get_sync_framework_initialized), std::move(get_icon_overlay_provider)),
      options_(std::move(options)),
      refresher_(refresher ? std::move(refresher) : std::make_shared<IconOverlayRefresher>()),
      serve_overlays_(Configuration::get_shared_instance().get_bool("app.use_item_status_tracker_for_icon_overlay")) {}

// The host goes before the members do, because its callbacks capture `this` and use refresher_ and
// the overlay source.
SocketIconOverlayService::~SocketIconOverlayService() { close_host(); }

std::filesystem::path SocketIconOverlayService::socket_path() const {
  return options_.socket_path ? *options_.socket_path : os::user_runtime_dir() / kSocketName;
}

bool SocketIconOverlayService::is_hosting() const {
  std::lock_guard lock(host_mutex_);
  return host_ != nullptr;
}

// The count belongs to the present host, so it is 0 while there is none.
std::size_t SocketIconOverlayService::rebuilds() const {
  std::lock_guard lock(host_mutex_);
  return host_ ? host_->rebuilds() : 0;
}

void SocketIconOverlayService::start_service() {
  // With the framework already initialised the host is made before this returns; otherwise it is
  // made later, on the thread that posts the status notification.
  perform_action_when_sync_framework_is_initialized([this] { create_and_host(); });
}

void SocketIconOverlayService::create_and_host() {
  std::lock_guard lock(host_mutex_);
  // A repeated start leaves the running host and its hook as they are.
  if (host_) return;
  QLOG_INFO("Creating new icon overlay service host");
  try {
    host_ = std::make_shared<ShellSocketHost>(
        ShellSocketHostOptions{.socket_path = socket_path(),
                               .thread_name = "IconOverlayService",
                               .subscriptions = true,
                               .health_check_interval = options_.health_check_interval},
        [this](const nlohmann::json& request) { return handle(request); }, [this] { on_opened(); },
        [] { QLOG_WARNING("Received a fault in the icon overlay service host. Attempting to reopen."); });
    // The redraw hook goes to this host's subscribers; installed before the host opens so that the
    // refresh of the opening reaches them.
    // Redraws are made only while an extension is subscribed to receive them.
    os::set_shell_change_hook(
        [weak = std::weak_ptr<ShellSocketHost>(host_)](const os::ShellChange& change) {
          if (const auto host = weak.lock()) host->broadcast({{"event", "refresh"}, {"path", change.path}});
        },
        [weak = std::weak_ptr<ShellSocketHost>(host_)] {
          const auto host = weak.lock();
          return host && host->subscribers() > 0;
        });
    host_->open();
    // Reached only when open() did not throw, so after a failed start stop_service finds the flag
    // false.
    host_created_ = true;
  } catch (const std::exception& error) {
    // The failure may have come after the hook was installed, so the hook is taken out again. With
    // host_ empty, a later start can make a new attempt.
    os::set_shell_change_hook({});
    host_.reset();
    QLOG_ERROR("Failed to create or open the icon overlay service; running without it: {}", error.what());
  }
}

void SocketIconOverlayService::on_opened() {
  // A refresh that fails is logged and goes no further, so the host's opening does not fail with
  // it.
  try {
    refresher_->refresh_overlays_for_all_paths();
  } catch (const std::exception& error) {
    QLOG_ERROR("Exception in the icon overlay service open handler: {}", error.what());
  }
}

void SocketIconOverlayService::close_host() {
  std::lock_guard lock(host_mutex_);
  if (!host_) return;
  // The hook goes first, so that new redraws are no longer directed at a host that is closing.
  // Both stop_service and the destructor come here; whichever is second finds no host and returns
  // above.
  os::set_shell_change_hook({});
  host_->close();
  host_.reset();
  host_created_ = false;
}

void SocketIconOverlayService::stop_service() {
  QLOG_INFO("closing icon overlay service host");
  {
    std::lock_guard lock(host_mutex_);
    if (!host_) {
      if (host_created_) {
        QLOG_ERROR("Cannot close ServiceHost for IconOverlayService since the ServiceHost is not initialized correctly");
      } else {
        QLOG_INFO(
            "Cannot close ServiceHost for IconOverlayService since it has not been created yet. This is expected "
            "during synchronous autoupdate");
      }
      return;
    }
  }
  // Called after the block has released host_mutex_, since close_host takes it itself.
  close_host();
  QLOG_INFO("icon overlay service host closed");
}

nlohmann::json SocketIconOverlayService::handle(const nlohmann::json& request) {
  const std::string method = request["method"].get<std::string>();
  if (method == "log") {
    // One quoted value with its line ends and control characters escaped: the extension's text
    // can neither forge log lines nor reach a terminal that shows the log as escape sequences.
    QLOG_INFO("The shell extension says {:?}", request_text(request, "message"));
    return nlohmann::json::object();
  }
  if (method == "overlay" || method == "overlays") {
    // Only the overlay methods depend on this setting; "log" is answered either way.
    if (!serve_overlays_) throw ShellRequestError("overlays are not served by the program");
    if (method == "overlay") return {{"overlay", get_sync_icon_overlay_info(request_text(request, "path"))}};
    nlohmann::json overlays = nlohmann::json::array();
    // Nothing but position ties a number to its path: two paths give two numbers, in the order
    // request_paths yields them. Before the framework is ready each of them is NoOverlay.
    for (const auto& path : request_paths(request)) overlays.push_back(get_sync_icon_overlay_info(path));
    return {{"overlays", std::move(overlays)}};
  }
  throw ShellRequestError(fmt::format("unknown method \"{}\"", method));
}

}  // namespace quarn::ui
