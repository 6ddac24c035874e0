// The alert classes: one per kind of message that components announce through the notification
// center. Each builds its translated title and description from the fields of one notification
// (app/ui/desktop_alert_builder.h) and fixes its presentation type and action.
//
// Texts are looked up in the message catalogue as templates (`L`) and filled afterwards; "App" in
// the comments below is setting `client.app_name`. A field that cannot make a sensible text (an
// empty name, an unknown action, an adapter id of no side) fails the construction with ValueError
// or std::runtime_error, and no alert results.
//
// Values; built on any thread (the posting thread of the notification).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/desktop_alert.h"
#include "desktop_utils/enum.h"
#include "sync/core/problem_statuses.h"
#include "sync/sync_progress/sync_complete_user_notification.h"

namespace quarn::ui {

#define QUARN_DESKTOP_ALERT_CLASS(Name) \
  class Name final : public DesktopAlertClass<Name> { \
   public: \
    static constexpr std::string_view class_name = #Name;

// The exchange of a web sign-in code for tokens failed; `failure` is the error raised. MODAL.
QUARN_DESKTOP_ALERT_CLASS(AuthCodeExchangeFailedDesktopAlert)
  // The reason number shown to the user.
  struct AuthFailReason {
    QUARN_ENUM_MEMBERS(int, (UNKNOWN, 0), (CODE_EXPIRED, 1), (UNKNOWN_OAUTH_FAILURE, 2), (BAD_RESPONSE, 3),
                       (SOCKET_ERROR, 4), (REQUEST_ERROR, 5), (PROXY_ERROR, 6), (SSL_ERROR, 7),
                       (REQUEST_CONNECTION_ERROR, 8))
  };
  // The reason of a failure: the narrowest kind wins (a proxy or TLS failure before a connection
  // failure before any request failure); a refused code whose message says "code has expired" is
  // CODE_EXPIRED.
  static int reason_for(const std::exception_ptr& failure);
  explicit AuthCodeExchangeFailedDesktopAlert(const std::exception_ptr& failure);
};

// The service refused an authorization with an OAuth2 error. MODAL.
QUARN_DESKTOP_ALERT_CLASS(AuthorizationFailedDesktopAlert)
  AuthorizationFailedDesktopAlert(std::string_view error_code, std::string_view error_description);
};

// The web address of an item cannot be built. TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(CannotConstructWebAppURLAlert)
  explicit CannotConstructWebAppURLAlert(std::string_view item_name);
};

// A conflict was settled by renaming or copying an item. TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(ConflictFSChangeDesktopAlert)
  ConflictFSChangeDesktopAlert(std::string_view old_name, std::string_view new_name);
};

// The service refused a token request for lack of a device id. MODAL, SHUTDOWN.
QUARN_DESKTOP_ALERT_CLASS(DevicePinningFailedDesktopAlert)
  DevicePinningFailedDesktopAlert();
};

// An incompatible copy of the maker's editor add-on is installed. MODAL.
QUARN_DESKTOP_ALERT_CLASS(IncompatibleQuarnEditAlert)
  IncompatibleQuarnEditAlert();
};

// A lock (`locked`) or unlock ended with `failure_reason` (a ContextMenuNotificationReason; empty
// or none is SUCCESS). TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(LockUnlockDesktopAlert)
  explicit LockUnlockDesktopAlert(std::string_view name, bool locked = true,
                                  std::optional<std::string_view> failure_reason = std::nullopt);
};

// Problem files found since the last alert (at least one). TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(NewProblemFilesDesktopAlert)
  explicit NewProblemFilesDesktopAlert(const std::vector<ProblemTuple>& new_problem_files);
};

// The operating system is no longer supported. TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(OSEolDesktopAlert)
  OSEolDesktopAlert(std::string_view os_name, std::string_view eol_date);
};

// A change the user may not make (`problem_action` a ProblemAction). TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(PermissionDeniedDesktopAlert)
  PermissionDeniedDesktopAlert(std::string_view problem_action, std::string_view old_name, std::string_view new_name,
                               std::string_view parent_folder_name);
};

// A folder was deleted (`folder_unsync` false) or unsynced on the service, or was not
// (`failure_reason`). TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(RemoveFolderDesktopAlert)
  explicit RemoveFolderDesktopAlert(std::string_view name, bool folder_unsync = false,
                                    std::optional<std::string_view> failure_reason = std::nullopt,
                                    bool click_unsync = false);
};

// Parts of the sync folder could not be read; lists at most 8 of the sorted paths. MODAL, SHUTDOWN.
QUARN_DESKTOP_ALERT_CLASS(ScannerInconsistencyDesktopAlert)
  static constexpr std::size_t kMaxListedPaths = 8;
  explicit ScannerInconsistencyDesktopAlert(std::vector<std::string> unscannable_paths);
};

// The session could not be stored: MODAL when the user signed in or out, else STICKY.
QUARN_DESKTOP_ALERT_CLASS(SessionStorageFailedDesktopAlert)
  explicit SessionStorageFailedDesktopAlert(bool user_initiated);
};

// A Copy Link ended with `reason` (a ContextMenuNotificationReason; none or unlisted is UNKNOWN).
// TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(ShareQuarnLinkCompletedAlert)
  explicit ShareQuarnLinkCompletedAlert(std::string_view filename, std::optional<std::string_view> reason = std::nullopt);
};

// The migration from the previous generation: a folder on an unsupported file system (TEMPORARY);
// finished, with or without leftovers, resumed, started (MODAL).
QUARN_DESKTOP_ALERT_CLASS(Gen3FolderInvalidFileSystemAlert)
  Gen3FolderInvalidFileSystemAlert();
};
QUARN_DESKTOP_ALERT_CLASS(Gen3MigrationFinishedDesktopAlert)
  Gen3MigrationFinishedDesktopAlert();
};
QUARN_DESKTOP_ALERT_CLASS(Gen3MigrationFinishedWithLeftoversDesktopAlert)
  explicit Gen3MigrationFinishedWithLeftoversDesktopAlert(std::string_view remaining_folder_name);
};
QUARN_DESKTOP_ALERT_CLASS(Gen3MigrationResumedDesktopAlert)
  Gen3MigrationResumedDesktopAlert();
};
QUARN_DESKTOP_ALERT_CLASS(Gen3MigrationStartedDesktopAlert)
  Gen3MigrationStartedDesktopAlert();
};

// The administrator's folder lies on an unsupported file system. MODAL, SHUTDOWN.
QUARN_DESKTOP_ALERT_CLASS(SyncAdminConfiguredFolderInvalidFileSystemAlert)
  SyncAdminConfiguredFolderInvalidFileSystemAlert();
};

// A busy period ended with these completed files. TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(SyncCompleteDesktopAlert)
  explicit SyncCompleteDesktopAlert(const CompletedItems& completed_items);
};

// The file manager extension is disabled. TEMPORARY.
QUARN_DESKTOP_ALERT_CLASS(SyncFinderExtensionDisabledAlert)
  SyncFinderExtensionDisabledAlert();
};

// The sync folder: access refused while watching, moved aside as a backup (MODAL, NONE), creation
// refused, another file-system error, an unsupported file system, missing (MODAL, SHUTDOWN).
QUARN_DESKTOP_ALERT_CLASS(SyncRootFolderAccessPermissionErrorDesktopAlert)
  explicit SyncRootFolderAccessPermissionErrorDesktopAlert(std::string_view error_text);
};
QUARN_DESKTOP_ALERT_CLASS(SyncRootFolderBackedUpDesktopAlert)
  SyncRootFolderBackedUpDesktopAlert(std::string_view backup_folder_path, std::string_view reason);
};
QUARN_DESKTOP_ALERT_CLASS(SyncRootFolderCreationPermissionErrorDesktopAlert)
  explicit SyncRootFolderCreationPermissionErrorDesktopAlert(std::string_view error_text);
};
QUARN_DESKTOP_ALERT_CLASS(SyncRootFolderGenericFSErrorDesktopAlert)
  explicit SyncRootFolderGenericFSErrorDesktopAlert(std::string_view error_text);
};
QUARN_DESKTOP_ALERT_CLASS(SyncRootFolderInvalidFileSystemAlert)
  SyncRootFolderInvalidFileSystemAlert();
};
QUARN_DESKTOP_ALERT_CLASS(SyncRootFolderMissingDesktopAlert)
  // `awaited`: the program waits for the folder and syncs once it is back, so the alert says so and
  // its dismissal does nothing; otherwise the program ends when it is dismissed.
  explicit SyncRootFolderMissingDesktopAlert(bool awaited = false);
};

// The shell extension was upgraded; a restart completes it. MODAL.
QUARN_DESKTOP_ALERT_CLASS(WindowsIconizerUpgradedAlert)
  WindowsIconizerUpgradedAlert();
};

#undef QUARN_DESKTOP_ALERT_CLASS

}  // namespace quarn::ui
