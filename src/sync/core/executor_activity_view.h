// What change detection sees of one side's executor activity (sync/adapter/executor_activity):
// the item keys of the engine's own changes, the notification that the last change on a key ended,
// and the two questions a monitor asks before it compares an observation with its shadow.
//
// The monitor and the scanners live below the adapters, so they reach the activity through this
// face; the adapters' `ExecutorActivity` implements it. An item key is the native id of an existing
// item, or (parent's native id or item id, name) for an item being created. Any thread; the
// implementation says which lock guards what.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "util/native_id.h"
#include "util/notification.h"

namespace quarn {

// The parent of an item being created: its native id, or its local item id.
using ItemKeyParent = std::variant<LocalNativeID, QuarnNativeID, LocalItemID>;

struct ItemLocationKey {
  ItemKeyParent parent;
  std::string name;
  bool operator==(const ItemLocationKey&) const = default;
};

using ExecutorItemKey = std::variant<LocalNativeID, QuarnNativeID, ItemLocationKey>;

ExecutorItemKey item_key(const NativeID& native_id);
ExecutorItemKey item_key(const NativeID& parent_native_id, std::string name);
ExecutorItemKey item_key(LocalItemID parent_item_id, std::string name);
// "(7, 0, 12)", "('123', 1)", "((2, 1), 'a.txt')".
std::string to_string(const ExecutorItemKey& key);

}  // namespace quarn

template <>
struct std::hash<quarn::ItemLocationKey> {
  std::size_t operator()(const quarn::ItemLocationKey& key) const noexcept {
    return std::hash<quarn::ItemKeyParent>{}(key.parent) ^ (std::hash<std::string>{}(key.name) << 1);
  }
};

namespace quarn {

// The last pending change on an item key ended: completed, or canceled.
class ItemNoLongerInProgressNotification final : public NotificationType<ItemNoLongerInProgressNotification> {
 public:
  static constexpr std::string_view class_name = "ItemNoLongerInProgressNotification";

  ItemNoLongerInProgressNotification(std::string fs_adapter_id, ExecutorItemKey item, bool completed = true)
      : fs_adapter_id_(std::move(fs_adapter_id)), item_(std::move(item)), completed_(completed) {}

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  const ExecutorItemKey& item() const { return item_; }
  bool completed() const { return completed_; }

  auto fields() const { return std::tie(fs_adapter_id_, item_, completed_); }
  // "ItemNoLongerInProgressNotification(Pending activity completed on (7, 0, 12))".
  std::string to_string() const override;

 private:
  std::string fs_adapter_id_;
  ExecutorItemKey item_;
  bool completed_;
};

// The side's executor activity as the monitor asks it.
class ExecutorActivityView {
 public:
  virtual ~ExecutorActivityView() = default;

  virtual const std::string& fs_adapter_id() const = 0;
  // The keys completed, then those canceled, since the last call (each once); both are forgotten.
  virtual std::vector<ExecutorItemKey> clear_completed_and_canceled_items() = 0;
  virtual bool is_in_progress_or_completed(const ExecutorItemKey& item) const = 0;
};

}  // namespace quarn
