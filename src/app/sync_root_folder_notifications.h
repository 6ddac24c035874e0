// The notifications of the sync root folder: why the folder could not be established or watched,
// that an existing folder was moved aside as a backup, and that a candidate folder lies on a file
// system the program does not allow. The desktop alerts show them.
//
// Immutable values; any thread may post or read them (see util/notification_center.h). Each class
// is its own topic: a subscriber of the generic error does not receive the permission errors.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn {

// Why a folder was moved aside as a backup (values equal the names).
QUARN_ENUM(SyncFolderBackupReason, std::string_view, CURRENT_FOLDER_NOT_TRACKED_BY_SYNC, LOGGED_IN_USER_CHANGED);

// While watching: the folder vanished, changed identity or became a package; sync is paused. Or,
// `awaited`, at the start: the folder is missing with the file system that held it (a disk that is
// not mounted), and sync starts once it is back.
class SyncRootFolderMissingNotification final : public NotificationType<SyncRootFolderMissingNotification> {
 public:
  static constexpr std::string_view class_name = "SyncRootFolderMissingNotification";
  explicit SyncRootFolderMissingNotification(bool awaited = false) : awaited_(awaited) {}

  bool awaited() const { return awaited_; }
  auto fields() const { return std::tie(awaited_); }

 private:
  bool awaited_;
};

// A file-system error while creating the folder or moving one aside; `error_text` may be empty.
class SyncRootFolderGenericFSErrorNotification : public NotificationType<SyncRootFolderGenericFSErrorNotification> {
 public:
  static constexpr std::string_view class_name = "SyncRootFolderGenericFSErrorNotification";
  explicit SyncRootFolderGenericFSErrorNotification(std::string error_text) : error_text_(std::move(error_text)) {}

  const std::string& error_text() const { return error_text_; }
  auto fields() const { return std::tie(error_text_); }
  // The class name, then "({})" with the error text.
  std::string to_string() const override;

 private:
  std::string error_text_;
};

// Permission denied while creating the folder or moving one aside.
class SyncRootFolderCreationPermissionErrorNotification final
    : public NotificationType<SyncRootFolderCreationPermissionErrorNotification, SyncRootFolderGenericFSErrorNotification> {
 public:
  static constexpr std::string_view class_name = "SyncRootFolderCreationPermissionErrorNotification";
  using NotificationType::NotificationType;
};

// While watching: the folder became inaccessible; sync is paused.
class SyncRootFolderAccessPermissionErrorNotification final
    : public NotificationType<SyncRootFolderAccessPermissionErrorNotification, SyncRootFolderGenericFSErrorNotification> {
 public:
  static constexpr std::string_view class_name = "SyncRootFolderAccessPermissionErrorNotification";
  using NotificationType::NotificationType;
};

// An existing folder was renamed to a backup name.
class SyncFolderBackedUpNotification final : public NotificationType<SyncFolderBackedUpNotification> {
 public:
  static constexpr std::string_view class_name = "SyncFolderBackedUpNotification";
  // `reason` must be a SyncFolderBackupReason (ValueError).
  SyncFolderBackedUpNotification(std::string backed_up_folder_path, std::string_view reason);

  const std::string& backed_up_folder_path() const { return backed_up_folder_path_; }
  std::string_view reason() const { return reason_; }
  auto fields() const { return std::tie(backed_up_folder_path_, reason_); }
  // "...(Backup of the sync root folder created at {}. Reason: {})".
  std::string to_string() const override;

 private:
  std::string backed_up_folder_path_;
  std::string_view reason_;  // a member of SyncFolderBackupReason
};

// The chosen folder lies on a file system the program does not allow.
class SyncFolderInvalidFileSystemNotification final : public NotificationType<SyncFolderInvalidFileSystemNotification> {
 public:
  static constexpr std::string_view class_name = "SyncFolderInvalidFileSystemNotification";
};

// The folder an administrator configured lies on a file system the program does not allow.
class SyncAdminConfiguredFolderInvalidFileSystemNotification final
    : public NotificationType<SyncAdminConfiguredFolderInvalidFileSystemNotification> {
 public:
  static constexpr std::string_view class_name = "SyncAdminConfiguredFolderInvalidFileSystemNotification";
};

// The folder beside the previous generation's folder would be on a file system that is not
// allowed, so the default location is used.
class Gen3FolderInvalidFileSystemNotification final : public NotificationType<Gen3FolderInvalidFileSystemNotification> {
 public:
  static constexpr std::string_view class_name = "Gen3FolderInvalidFileSystemNotification";
};

}  // namespace quarn
