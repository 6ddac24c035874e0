// The announcement that a conflict was settled by renaming or copying an item on the source side,
// without the user asking for it; the desktop alerts show it.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn {

// How a conflict was settled.
QUARN_ENUM(ResolutionAction, std::string_view, COPY, RENAME);

class ConflictFSChangeNotification final : public NotificationType<ConflictFSChangeNotification> {
 public:
  static constexpr std::string_view class_name = "ConflictFSChangeNotification";

  // `resolution_action` must be a ResolutionAction (ValueError).
  ConflictFSChangeNotification(std::string old_name, std::string new_name, std::string_view resolution_action);

  const std::string& old_name() const { return old_name_; }
  const std::string& new_name() const { return new_name_; }
  std::string_view resolution_action() const { return resolution_action_; }

  auto fields() const { return std::tie(old_name_, new_name_, resolution_action_); }
  // "ConflictFSChangeNotification(conflict COPY of a.txt to a (conflict).txt)".
  std::string to_string() const override;

 private:
  std::string old_name_;
  std::string new_name_;
  std::string_view resolution_action_;  // a member of ResolutionAction
};

}  // namespace quarn
