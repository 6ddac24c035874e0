/*
 * Compares, hashes and prints the announcement by its set of completed files, giving results that
 * don't depend on the set's iteration order.
 */
#include "sync/sync_progress/sync_complete_user_notification.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <typeindex>
#include <vector>

namespace quarn {

bool SyncCompleteUserNotification::equals(const Notification& other) const {
  const auto* same_class = dynamic_cast<const SyncCompleteUserNotification*>(&other);
  // Set equality uses the item's own `==`, so a different filename alone leaves two notifications
  // equal.
  return same_class != nullptr && same_class->completed_items_ == completed_items_;
}

std::size_t SyncCompleteUserNotification::hash() const {
  // Order-free, as the collection is a set.
  std::size_t seed = std::hash<std::type_index>()(typeid(SyncCompleteUserNotification));
  // The item hash covers the same two ids that `==` compares, so equal sets give equal sums.
  for (const CompletedItem& item : completed_items_) seed += CompletedItemHash()(item);
  return seed;
}

std::string SyncCompleteUserNotification::to_string() const {
  std::vector<std::string> names;
  names.reserve(completed_items_.size());
  for (const CompletedItem& item : completed_items_) names.push_back(item.filename);
  std::sort(names.begin(), names.end());
  return fmt::format("{}(completed_items: [{}])", class_name, fmt::join(names, ", "));
}

}  // namespace quarn
