#include "sync/scanner/local/morvik/fle_filters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_utils/errors.h"
#include "log/log.h"

namespace quarn {

namespace {

bool present(const std::optional<MorvikNodeMetadata>& node) { return node && !node->is_empty(); }

std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

MorvikNodeMetadata empty_node() { return MorvikNodeMetadata{}; }

std::string_view direction_of(std::string_view direction) {
  if (direction == PathFilterDirection::EXCLUDE_UNDER) return PathFilterDirection::EXCLUDE_UNDER;
  if (direction == PathFilterDirection::EXCLUDE_NOT_UNDER) return PathFilterDirection::EXCLUDE_NOT_UNDER;
  throw ValueError(fmt::format("Not a path filter direction: {}", direction));
}

}  // namespace

const MorvikNodeMetadata* event_node(const MorvikFileLevelEvent& event) {
  if (present(event.new_node)) return &*event.new_node;
  if (present(event.old_node)) return &*event.old_node;
  return nullptr;
}

FlePathFilter::FlePathFilter(std::string_view direction, std::string target_path)
    : direction_(direction_of(direction)),
      target_path_(trimmed(target_path)) {
  if (target_path_.empty() || target_path_.front() != '/') {
    throw ValueError(fmt::format("The target of a path filter is a drive path, not '{}'", target_path_));
  }
}

bool FlePathFilter::is_rejected(std::string_view path) const {
  const bool under = target_path_ == "/" ? path.size() > 1 && path.front() == '/'
                                         : path.size() > target_path_.size() + 1 && path.starts_with(target_path_) &&
                                               path[target_path_.size()] == '/';
  return direction_ == PathFilterDirection::EXCLUDE_NOT_UNDER ? !under : under;
}

std::optional<MorvikFileLevelEvent> FlePathFilter::filter(MorvikFileLevelEvent event) const {
  const MorvikNodeMetadata* node = event_node(event);
  if (node == nullptr) return event;  // no item: the scanner decides
  std::string path = node->vpath;
  if (trimmed(path) == target_path_) {
    QLOG_DEBUG("Dropping FLE {} for the folder {} itself", event.event_id, target_path_);
    return std::nullopt;
  }
  if (present(event.old_node) && present(event.new_node)) {
    if (direction_ != PathFilterDirection::EXCLUDE_NOT_UNDER) {
      throw NotImplementedError(fmt::format("A move is filtered only with {}", PathFilterDirection::EXCLUDE_NOT_UNDER));
    }
    const bool old_rejected = is_rejected(event.old_node->vpath);
    const bool new_rejected = is_rejected(event.new_node->vpath);
    if (!old_rejected && new_rejected) {
      QLOG_DEBUG("FLE {} moves {} out of {}: a delete", event.event_id, event.old_node->vpath, target_path_);
      path = event.old_node->vpath;
      event.new_node = empty_node();
    } else if (old_rejected && !new_rejected) {
      QLOG_DEBUG("FLE {} moves {} into {}: a create", event.event_id, event.new_node->vpath, target_path_);
      event.old_node = empty_node();
    }
  }
  if (is_rejected(path)) {
    QLOG_DEBUG("Dropping FLE {} outside {}: {}", event.event_id, target_path_, path);
    return std::nullopt;
  }
  return event;
}

FleHwmFilter::FleHwmFilter(const HighWaterMarkState& state)
    : high_water_mark_(state.high_water_mark),
      beyond_(state.beyond_high_water_mark.begin(), state.beyond_high_water_mark.end()) {}

std::optional<MorvikFileLevelEvent> FleHwmFilter::filter(MorvikFileLevelEvent event) const {
  if (event.event_id <= high_water_mark_ || beyond_.contains(event.event_id)) {
    QLOG_DEBUG("Dropping FLE {} because it's below the HWM ({}) or in the 'beyond' set ({})", event.event_id,
               high_water_mark_, fmt::join(beyond_, ", "));
    return std::nullopt;
  }
  if (!beyond_.empty() && event.event_id < *beyond_.rbegin()) {
    QLOG_DEBUG("Allowing FLE {}. This FLE was previously delivered", event.event_id);
  }
  return event;
}

}  // namespace quarn
