// The connection and authorisation status of a side, and the notifications that announce their
// changes. Engine components that pause softly while a side cannot work subscribe to both
// (sync/core/control_status_change_handler.h).
//
// An empty adapter id concerns the whole client: the network connectivity checker, the session
// renewer, the application start, the update checker, the context-menu service and the drive mode's
// downloader post them so; the soft-pause handler counts such a notification as its default
// adapter's. The communication watchdog and the authentication manager post them with an adapter id.
// Values; any thread may read them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/notification.h"

namespace quarn {

struct AuthenticationStatus {
  QUARN_ENUM_MEMBERS(std::string_view, AUTH_FAILED, AUTH_READY)
};

struct CommunicationStatus {
  QUARN_ENUM_MEMBERS(std::string_view, ONLINE, OFFLINE)
};

// True for AUTH_FAILED and OFFLINE.
bool should_pause_on_status(std::string_view status);
// True for AUTH_READY and ONLINE.
bool should_resume_on_status(std::string_view status);

// A side lost or regained its authorisation. `access_token` is the token that failed, or empty.
class AuthenticationStatusChangedNotification final
    : public NotificationType<AuthenticationStatusChangedNotification> {
 public:
  static constexpr std::string_view class_name = "AuthenticationStatusChangedNotification";

  // `status` must be an AuthenticationStatus (assertion).
  AuthenticationStatusChangedNotification(std::string fs_adapter_id, std::string_view status,
                                          std::string access_token = {});

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  std::string_view status() const { return status_; }
  const std::string& access_token() const { return access_token_; }

  auto fields() const { return std::tie(fs_adapter_id_, status_, access_token_); }
  // "AuthenticationStatusChangedNotification(fs_adapter_id: {}, status: {}, access_token: {})" with
  // "present" or "none" for the token: the token itself is never shown.
  std::string to_string() const override;

 private:
  std::string fs_adapter_id_;
  std::string_view status_;  // a member of AuthenticationStatus
  std::string access_token_;
};

// A side, or the whole client (empty adapter id), went offline or came back online.
class CommunicationStatusChangedNotification final : public NotificationType<CommunicationStatusChangedNotification> {
 public:
  static constexpr std::string_view class_name = "CommunicationStatusChangedNotification";

  // `status` must be a CommunicationStatus (assertion).
  CommunicationStatusChangedNotification(std::string fs_adapter_id, std::string_view status);

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  std::string_view status() const { return status_; }

  auto fields() const { return std::tie(fs_adapter_id_, status_); }
  // "CommunicationStatusChangedNotification(fs_adapter_id: {}, status: {})".
  std::string to_string() const override;

 private:
  std::string fs_adapter_id_;
  std::string_view status_;  // a member of CommunicationStatus
};

}  // namespace quarn
