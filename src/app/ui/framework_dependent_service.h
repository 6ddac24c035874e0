// The base of the shell-integration services: lets a service defer work until the sync framework
// is initialised. Until then the deferred callables wait in a queue, in the order they came; the
// first SyncFrameworkStatusNotification (whatever its status) runs them on the posting thread.
//
// `get_sync_framework_initialized` tells whether the application's framework exists; asked at
// construction, again right after subscribing (closing the gap between the two), and by every
// deferral. Threads: any thread may defer; `queue_mutex_` guards the setting of the flag, the queue
// and the subscription, and is held while deferred callables run (a deferral that arrives meanwhile waits).
// A subclass's deferred callables must not defer again. The subscription ends with the object.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "util/lock_rank.h"
#include "util/notification_center.h"

namespace quarn {
class IconOverlayProvider;
}

namespace quarn::ui {

class FrameworkDependentService {
 public:
  using InitializedQuery = std::function<bool()>;

  explicit FrameworkDependentService(InitializedQuery get_sync_framework_initialized);
  virtual ~FrameworkDependentService();
  FrameworkDependentService(const FrameworkDependentService&) = delete;
  FrameworkDependentService& operator=(const FrameworkDependentService&) = delete;

  bool sync_framework_initialized() const;

 protected:
  // Calls `callback` at once (under the queue lock) when the framework is initialised, else queues it.
  void perform_action_when_sync_framework_is_initialized(std::function<void()> callback);

 private:
  void on_sync_framework_status();

  InitializedQuery get_sync_framework_initialized_;
  mutable RankedMutex queue_mutex_{LockLevel::shell_service_queue};
  // Set under the queue lock; read without it (the hosts' request threads ask it).
  std::atomic<bool> initialized_{false};
  std::vector<std::function<void()>> queue_;
  Subscription subscription_;
  bool subscribed_ = false;
};

// The engine's overlay provider as the shell services see it: fetched the first time it is wanted
// after the framework is initialised, then kept; until then every overlay is NoOverlay. Any thread;
// `mutex_` (a leaf) guards the cached provider and is not held while the provider answers.
class FrameworkOverlaySource {
 public:
  using ProviderQuery = std::function<const IconOverlayProvider*()>;

  // `service` must outlive this object.
  FrameworkOverlaySource(const FrameworkDependentService& service, ProviderQuery get_icon_overlay_provider);

  // The provider, or null while there is none.
  const IconOverlayProvider* provider();
  // The overlay of the path (a SyncIconOverlay value).
  int overlay_for_sys_path(const std::string& sys_path);

 private:
  const FrameworkDependentService& service_;
  ProviderQuery get_icon_overlay_provider_;
  RankedMutex mutex_{LockLevel::leaf};
  const IconOverlayProvider* provider_ = nullptr;
};

}  // namespace quarn::ui
