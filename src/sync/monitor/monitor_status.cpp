/*
 * Prints the two notifications and gives the scanner one its comparison and hash, both taken over
 * the class and the set of paths, so that equal notifications hash alike.
 */
#include "sync/monitor/monitor_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <typeindex>

namespace quarn {

std::string MonitorStatusChangedNotification::to_string() const {
  return fmt::format("{}(fs_adapter_id: {}, status: {})", class_name, fs_adapter_id_, status_);
}

bool ScannerInconsistencyNotification::equals(const Notification& other) const {
  const auto* same_class = dynamic_cast<const ScannerInconsistencyNotification*>(&other);
  return same_class != nullptr && same_class->unscannable_paths_ == unscannable_paths_;
}

std::size_t ScannerInconsistencyNotification::hash() const {
  std::size_t seed = std::hash<std::type_index>()(typeid(ScannerInconsistencyNotification));
  // A std::set iterates in sorted order, so equal sets feed this order-dependent mixing the same
  // sequence.
  for (const std::string& path : unscannable_paths_) {
    seed ^= std::hash<std::string>()(path) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::string ScannerInconsistencyNotification::to_string() const {
  std::string paths;
  for (const std::string& path : unscannable_paths_) paths += (paths.empty() ? "'" : ", '") + path + "'";
  // The doubled braces print literal ones, so an empty set shows as {}.
  return fmt::format("{}(unscannable_paths: {{{}}})", class_name, paths);
}

}  // namespace quarn
