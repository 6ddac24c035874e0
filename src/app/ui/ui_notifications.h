// Small notifications of the user interface that the desktop alerts show: new problem files found
// by the problem-files window, an item whose web address cannot be built, and the file manager
// extension found disabled (posted on the Mac only).
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sync/core/problem_statuses.h"
#include "util/notification.h"

namespace quarn::ui {

// The problem files that were not in the window's previous list, in the new list's order.
class NewProblemFilesNotification final : public NotificationType<NewProblemFilesNotification> {
 public:
  static constexpr std::string_view class_name = "NewProblemFilesNotification";
  explicit NewProblemFilesNotification(std::vector<ProblemTuple> new_problem_files)
      : new_problem_files_(std::move(new_problem_files)) {}

  const std::vector<ProblemTuple>& new_problem_files() const { return new_problem_files_; }
  bool equals(const Notification& other) const override;
  std::size_t hash() const override;
  // "NewProblemFilesNotification(2 new problem files)".
  std::string to_string() const override;

 private:
  std::vector<ProblemTuple> new_problem_files_;
};

// The web address of the item `filename` (a base name) cannot be built: it has no cloud id yet.
class CannotConstructWebAppURLNotification final : public NotificationType<CannotConstructWebAppURLNotification> {
 public:
  static constexpr std::string_view class_name = "CannotConstructWebAppURLNotification";
  explicit CannotConstructWebAppURLNotification(std::string filename) : filename_(std::move(filename)) {}

  const std::string& filename() const { return filename_; }
  auto fields() const { return std::tie(filename_); }
  std::string to_string() const override;

 private:
  std::string filename_;
};

// The file manager extension that shows the icons is disabled.
class SyncFinderExtensionDisabledNotification final : public NotificationType<SyncFinderExtensionDisabledNotification> {
 public:
  static constexpr std::string_view class_name = "SyncFinderExtensionDisabledNotification";
};

}  // namespace quarn::ui
