// What the application knows about one local path: which cloud item it is, under which cloud
// parent, and how its sync stands. The shell-integration services and the drive channel ask it.
//
// `LocalItemsInfoProvider` answers through the framework controller, which the application hands
// it once the framework is built (`set_controller`); before that every question is refused with a
// std::runtime_error. With `app.enable_item_status_tracker` on (the default) the status is the
// path's overlay from the framework's overlay provider (NoOverlay while there is none); with it off,
// the sync status, reason and lock owner of the path relative to the sync folder, from the
// controller.
//
// The overlay provider is asked of the controller at each question until the framework has one, and
// then kept: from then on no question reaches the controller for it.
//
// Threads: questions come from the shell-service threads and the channel's request server while
// the engine runs. The provider holds no lock of its own besides `mutex_` (a leaf), which guards the
// controller pointer; it is never held while the controller is asked. The kept overlay provider is
// an atomic pointer, set once from empty; the framework (which owns it) outlives the provider's
// questions, as the controller does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/item_type.h"
#include "util/lock_rank.h"
#include "util/native_id.h"

namespace quarn {

class IconOverlayProvider;

struct LocalItemInfo {
  std::optional<ItemType> item_type;
  std::optional<std::string> opposite_fs_id;         // the cloud id of the synced item
  std::optional<std::string> opposite_fs_parent_id;  // the cloud id of its parent
  std::optional<int> sync_status;                    // an ItemSyncStatus, only without the tracker
  std::optional<std::string> not_synced_reason;      // an ItemStatusReason, only without the tracker
  int lock_owner = 0;                                // a LockOwner; NONE unless known without the tracker
  std::optional<int> item_status;                    // a SyncIconOverlay, with the tracker

  bool operator==(const LocalItemInfo&) const = default;
};

// What the provider needs of the framework controller; the controller implements it.
class LocalItemsInfoController {
 public:
  struct QuarnInfo {
    ItemType item_type = ItemType::FILE;
    std::string quarn_id;
    std::optional<std::string> quarn_parent_id;
  };
  struct SyncInfo {
    std::optional<int> sync_status;
    std::optional<std::string> not_synced_reason;
    int lock_owner = 0;
  };

  virtual ~LocalItemsInfoController() = default;
  // The synced cloud item of a local native id, or none.
  virtual std::optional<QuarnInfo> quarn_info_for_local_native_id(const LocalNativeID& native_id) const = 0;
  // The synced cloud item of the local item with this inode and native kind, whatever the creation
  // time its native id holds, or none. The base asks for the two-element native id.
  virtual std::optional<QuarnInfo> quarn_info_for_local_inode(std::uint64_t inode, int native_item_type) const {
    return quarn_info_for_local_native_id(LocalNativeID{inode, native_item_type, std::nullopt});
  }
  // The sync state of a path relative to the sync folder, or none.
  virtual std::optional<SyncInfo> sync_info_for_local_item_path(const std::string& relative_path) const = 0;
  // The framework's overlay provider, or null while the framework does not exist.
  virtual const IconOverlayProvider* icon_overlay_provider() const = 0;
};

class LocalItemsInfoProvider {
 public:
  LocalItemsInfoProvider() = default;
  LocalItemsInfoProvider(const LocalItemsInfoProvider&) = delete;
  LocalItemsInfoProvider& operator=(const LocalItemsInfoProvider&) = delete;

  void set_controller(std::shared_ptr<const LocalItemsInfoController> controller);
  std::shared_ptr<const LocalItemsInfoController> get_controller() const;

  // std::runtime_error when no controller was set.
  LocalItemInfo item_info_for_local_sys_path(const std::string& sys_path) const;

 private:
  // The framework's overlay provider, or null while it was not there yet.
  const IconOverlayProvider* overlay_provider(const LocalItemsInfoController& controller) const;

  mutable RankedMutex mutex_{LockLevel::leaf};
  std::shared_ptr<const LocalItemsInfoController> controller_;
  mutable std::atomic<const IconOverlayProvider*> overlay_provider_{nullptr};
};

}  // namespace quarn
