/*
 * Answers a question about a path in two steps: the path's native id leads to the cloud item, then
 * one of two status sources fills in the rest, chosen by configuration. The controller must be set
 * first. Each question works on its own reference to the controller, taken under the mutex and
 * used after it is released.
 */
#include "app/local_items_info_provider.h"

#include <stdexcept>

#include "conf/configuration.h"
#include "desktop_utils/log/log.h"
#include "platform/item_lookups.h"
#include "sync/core/icon_overlay.h"
#include "util/sync_root.h"

namespace quarn {

void LocalItemsInfoProvider::set_controller(std::shared_ptr<const LocalItemsInfoController> controller) {
  std::lock_guard lock(mutex_);
  controller_ = std::move(controller);
  overlay_provider_.store(nullptr);  // a new controller's framework has its own
}

std::shared_ptr<const LocalItemsInfoController> LocalItemsInfoProvider::get_controller() const {
  std::lock_guard lock(mutex_);
  return controller_;
}

// A null answer is not kept, so the next question asks the controller again; the first non-null
// one ends the asking.
const IconOverlayProvider* LocalItemsInfoProvider::overlay_provider(const LocalItemsInfoController& controller) const {
  if (const IconOverlayProvider* kept = overlay_provider_.load()) return kept;
  const IconOverlayProvider* provider = controller.icon_overlay_provider();
  if (provider != nullptr) overlay_provider_.store(provider);
  return provider;
}

LocalItemInfo LocalItemsInfoProvider::item_info_for_local_sys_path(const std::string& sys_path) const {
  const auto controller = get_controller();
  if (!controller) throw std::runtime_error("The local items info provider has no sync framework controller yet");
  LocalItemInfo info;
  // A path without a native id, or one with no synced item, leaves the cloud fields empty; the
  // status below is still looked up.
  if (const auto native_id = get_native_id(sys_path)) {
    if (const auto quarn = controller->quarn_info_for_local_native_id(*native_id)) {
      info.item_type = quarn->item_type;
      info.opposite_fs_id = quarn->quarn_id;
      info.opposite_fs_parent_id = quarn->quarn_parent_id;
    }
  }
  if (Configuration::get_shared_instance().get_bool("app.enable_item_status_tracker")) {
    if (const IconOverlayProvider* overlays = overlay_provider(*controller)) {
      info.item_status = overlays->overlay_for_sys_path(sys_path);
    } else {
      QLOG_DEBUG("IconOverlayProvider is not set returning no overlay.");
      info.item_status = SyncIconOverlay::NoOverlay;
    }
    return info;
  }
  const std::string root = get_sync_root_sys_path();
  // The slash test keeps out siblings that share the prefix. With the root /home/u/Quarn, the path
  // /home/u/Quarn/a/b.txt is asked as a/b.txt, while /home/u/Quarn2/x and the root itself get no
  // sync status.
  if (sys_path.size() > root.size() && sys_path.compare(0, root.size(), root) == 0 && sys_path[root.size()] == '/') {
    if (const auto sync = controller->sync_info_for_local_item_path(sys_path.substr(root.size() + 1))) {
      info.sync_status = sync->sync_status;
      info.not_synced_reason = sync->not_synced_reason;
      info.lock_owner = sync->lock_owner;
    }
  }
  return info;
}

}  // namespace quarn
