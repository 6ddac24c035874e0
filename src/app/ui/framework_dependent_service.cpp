/*
 * Holds callables back until the sync framework is ready, then runs them in arrival order and lets
 * later ones run at once. The status notification and the constructor's second query both end in
 * on_sync_framework_status, which drops the subscription, sets the flag and drains the queue under
 * one lock. The overlay source reads that flag without the lock and fetches its provider only once
 * it is set.
 */
#include "app/ui/framework_dependent_service.h"

#include "app/sync_framework_status_notification.h"
#include "desktop_utils/log/log.h"
#include "sync/core/icon_overlay.h"

namespace quarn::ui {

namespace {
constexpr std::string_view kSubscriber = "FrameworkDependentService";
}

FrameworkDependentService::FrameworkDependentService(InitializedQuery get_sync_framework_initialized)
    : get_sync_framework_initialized_(std::move(get_sync_framework_initialized)) {
  if (get_sync_framework_initialized_()) {
    initialized_ = true;
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncFrameworkStatusNotification>(
        kSubscriber, [this](const SyncFrameworkStatusNotification&) { on_sync_framework_status(); });
    subscribed_ = true;
  }
  // The handler takes queue_mutex_ itself, so this call stands outside the block that holds it.
  if (get_sync_framework_initialized_()) on_sync_framework_status();
}

FrameworkDependentService::~FrameworkDependentService() {
  std::lock_guard lock(queue_mutex_);
  if (subscribed_) NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
  subscribed_ = false;
}

bool FrameworkDependentService::sync_framework_initialized() const { return initialized_.load(); }

void FrameworkDependentService::on_sync_framework_status() {
  std::lock_guard lock(queue_mutex_);
  // The constructor's second query and a notification can both lead here; only the first finds
  // subscribed_ set and unsubscribes.
  if (subscribed_) {
    NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, subscription_);
    subscribed_ = false;
  }
  initialized_ = true;
  std::vector<std::function<void()>> queued = std::move(queue_);
  queue_.clear();
  for (auto& callback : queued) callback();
}

void FrameworkDependentService::perform_action_when_sync_framework_is_initialized(std::function<void()> callback) {
  std::lock_guard lock(queue_mutex_);
  // Asks again, so that a framework which is ready ahead of its notification does not make this
  // callable wait.
  if (!initialized_ && get_sync_framework_initialized_()) initialized_ = true;
  if (initialized_) {
    callback();
  } else {
    queue_.push_back(std::move(callback));
  }
}

FrameworkOverlaySource::FrameworkOverlaySource(const FrameworkDependentService& service,
                                               ProviderQuery get_icon_overlay_provider)
    : service_(service), get_icon_overlay_provider_(std::move(get_icon_overlay_provider)) {}

const IconOverlayProvider* FrameworkOverlaySource::provider() {
  if (!service_.sync_framework_initialized()) return nullptr;
  std::lock_guard lock(mutex_);
  // A null answer is not kept as final: each later call asks again until a provider comes.
  if (!provider_ && get_icon_overlay_provider_) provider_ = get_icon_overlay_provider_();
  return provider_;
}

int FrameworkOverlaySource::overlay_for_sys_path(const std::string& sys_path) {
  const IconOverlayProvider* overlays = provider();
  if (!overlays) {
    QLOG_DEBUG("IconOverlayProvider is not set returning no overlay.");
    return SyncIconOverlay::NoOverlay;
  }
  return overlays->overlay_for_sys_path(sys_path);
}

}  // namespace quarn::ui
