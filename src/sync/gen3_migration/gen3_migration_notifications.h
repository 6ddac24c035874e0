// The notifications of the migration from the previous generation: it started, it resumed after an
// interruption, it finished (perhaps leaving files in the backup folder). The desktop alerts show
// them as dialogs.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "util/notification.h"

namespace quarn {

class Gen3MigrationStartedNotification final : public NotificationType<Gen3MigrationStartedNotification> {
 public:
  static constexpr std::string_view class_name = "Gen3MigrationStartedNotification";
};

class Gen3MigrationResumedNotification final : public NotificationType<Gen3MigrationResumedNotification> {
 public:
  static constexpr std::string_view class_name = "Gen3MigrationResumedNotification";
};

// `has_leftovers`: the backup folder still holds files that were not reused after its clean-up;
// `remaining_folder_name`: that folder's name.
class Gen3MigrationFinishedNotification final : public NotificationType<Gen3MigrationFinishedNotification> {
 public:
  static constexpr std::string_view class_name = "Gen3MigrationFinishedNotification";
  explicit Gen3MigrationFinishedNotification(bool has_leftovers = false, std::string remaining_folder_name = {})
      : has_leftovers_(has_leftovers), remaining_folder_name_(std::move(remaining_folder_name)) {}

  bool has_leftovers() const { return has_leftovers_; }
  const std::string& remaining_folder_name() const { return remaining_folder_name_; }
  auto fields() const { return std::tie(has_leftovers_, remaining_folder_name_); }
  // "Gen3MigrationFinishedNotification(true in My Quarn Files (backup))".
  std::string to_string() const override;

 private:
  bool has_leftovers_;
  std::string remaining_folder_name_;
};

}  // namespace quarn
