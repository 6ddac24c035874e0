// The announcement that a busy period of the engine ended, with the files it completed; posted by
// the progress calculator only when `desktop_alert.sync_complete_notification` is on (off by
// default). The desktop alerts show it.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "util/notification.h"

namespace quarn {

// One completed file: its item id, its side's adapter id, its name and its sync event type. Two
// records are the same item when `item_id` and `fs_id` are equal; name and event type do not count.
struct CompletedItem {
  std::string item_id;
  std::string fs_id;
  std::string filename;
  std::string event_type;

  friend bool operator==(const CompletedItem& a, const CompletedItem& b) {
    return a.item_id == b.item_id && a.fs_id == b.fs_id;
  }
};

struct CompletedItemHash {
  std::size_t operator()(const CompletedItem& item) const noexcept {
    return std::hash<std::string>()(item.item_id) * 31 + std::hash<std::string>()(item.fs_id);
  }
};

using CompletedItems = std::unordered_set<CompletedItem, CompletedItemHash>;

class SyncCompleteUserNotification final : public NotificationType<SyncCompleteUserNotification> {
 public:
  static constexpr std::string_view class_name = "SyncCompleteUserNotification";

  explicit SyncCompleteUserNotification(CompletedItems completed_items) : completed_items_(std::move(completed_items)) {}

  const CompletedItems& completed_items() const { return completed_items_; }

  bool equals(const Notification& other) const override;
  std::size_t hash() const override;
  // "SyncCompleteUserNotification(completed_items: [a.txt, b.txt])" (names in code-point order).
  std::string to_string() const override;

 private:
  CompletedItems completed_items_;
};

}  // namespace quarn
