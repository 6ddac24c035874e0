#include "sync/core/icon_overlay.h"

#include <fmt/format.h>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/syncability_rules.h"
#include "sync/preferences_manager.h"
#include "platform/item_lookups.h"

namespace quarn {

namespace {

std::optional<std::string> signed_in_user_id() {
  return get_preference(PreferenceKey::USER_ID).text();
}

}  // namespace

IconOverlayProvider::IconOverlayProvider(std::string local_adaptor_id, ShadowContains local_logical_item_shadow_contains,
                                         const ItemStatusTracker& item_status_tracker,
                                         std::optional<std::string> user_id)
    : local_adapter_id_(std::move(local_adaptor_id)),
      shadow_contains_(std::move(local_logical_item_shadow_contains)),
      tracker_(item_status_tracker),
      inert_(!Configuration::get_shared_instance().get_bool("app.use_item_status_tracker_for_icon_overlay")) {
  if (!inert_) user_id_ = user_id ? std::move(user_id) : signed_in_user_id();
}

int IconOverlayProvider::overlay_for_sys_path(const std::string& sys_path) const {
  if (inert_) return SyncIconOverlay::NoOverlay;
  const std::optional<LocalNativeID> native_id = get_safe_native_id(sys_path);
  if (!native_id) return SyncIconOverlay::NoOverlay;
  if (!shadow_contains_(NativeID(*native_id))) {
    return is_acceptable_unexpandable_directory(sys_path) ? SyncIconOverlay::NoOverlay : SyncIconOverlay::Pending;
  }
  const std::optional<ItemStatusAnswer> status = tracker_.item_status(NativeID(*native_id), local_adapter_id_);
  if (!status) {
    QLOG_WARNING("Item is not set in IST native_id: {}", *native_id);
    return SyncIconOverlay::NoOverlay;
  }
  switch (status->item_sync_status) {
    case ItemSyncStatus::PENDING:
      return SyncIconOverlay::Pending;
    case ItemSyncStatus::IGNORED:
      return SyncIconOverlay::NoOverlay;
    case ItemSyncStatus::PROBLEM:
      return SyncIconOverlay::Problem;
    case ItemSyncStatus::SYNCED:
      if (!status->lock_state) return SyncIconOverlay::Synced;
      return status->lock_state->owner_id && user_id_ && *status->lock_state->owner_id == *user_id_
                 ? SyncIconOverlay::Locked
                 : SyncIconOverlay::LockedByOther;
    default:
      throw ValueError("Unknown ItemSyncStatus");
  }
}

}  // namespace quarn
