// The notifications of signing in and of keeping the session: who signed in, why a sign-in or a
// renewal ended without a session, and the device-pinning refusal without a device id. The user
// interface turns the failures into alerts.
//
// Immutable values; any thread may post or read them (see util/notification_center.h).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <tuple>

#include "util/notification.h"

namespace quarn {

// A user is signed in. `enterprise_id` is "FakeEnterpriseID" for a user without an enterprise.
class UserLoggedInNotification final : public NotificationType<UserLoggedInNotification> {
 public:
  static constexpr std::string_view class_name = "UserLoggedInNotification";
  UserLoggedInNotification(std::string user_id, std::string enterprise_id)
      : user_id_(std::move(user_id)), enterprise_id_(std::move(enterprise_id)) {}

  const std::string& user_id() const { return user_id_; }
  const std::string& enterprise_id() const { return enterprise_id_; }
  auto fields() const { return std::tie(user_id_, enterprise_id_); }
  // "UserLoggedInNotification(Logged in: User ID: {}, Enterprise ID: {})".
  std::string to_string() const override;

 private:
  std::string user_id_;
  std::string enterprise_id_;
};

// The service refused a token request because device pinning is on and no usable device id was
// sent ("unsupported_device_pinning_runtime", "missing_device_id").
class DevicePinningFailedNotification final : public NotificationType<DevicePinningFailedNotification> {
 public:
  static constexpr std::string_view class_name = "DevicePinningFailedNotification";
};

// Authentication failed for good: a renewal was refused, no refresh token is stored, the token
// could not be stored, the device was refused, or a sign-in did not complete.
class SessionRenewalFailureNotification final : public NotificationType<SessionRenewalFailureNotification> {
 public:
  static constexpr std::string_view class_name = "SessionRenewalFailureNotification";
};

// The refresh token could not be written to the credential store; `user_initiated` when it was
// stored because the user signed in, false for a background renewal.
class SessionStorageFailedNotification final : public NotificationType<SessionStorageFailedNotification> {
 public:
  static constexpr std::string_view class_name = "SessionStorageFailedNotification";
  explicit SessionStorageFailedNotification(bool user_initiated) : user_initiated_(user_initiated) {}

  bool user_initiated() const { return user_initiated_; }
  auto fields() const { return std::tie(user_initiated_); }
  // "SessionStorageFailedNotification(User initiated: True)".
  std::string to_string() const override;

 private:
  bool user_initiated_;
};

// The web sign-in's final redirect, or the code exchange, carried an OAuth2 error. Building one
// records the application metric OAUTH2_AUTHORIZATION_ERROR (module "login_view_controller", tag
// error_code).
class AuthorizationFailedNotification final : public NotificationType<AuthorizationFailedNotification> {
 public:
  static constexpr std::string_view class_name = "AuthorizationFailedNotification";
  static constexpr std::string_view kUnknownError = "An unknown error occurred during authorization.";

  // An empty description becomes kUnknownError.
  AuthorizationFailedNotification(std::string error_code, std::string error_description);

  const std::string& error_code() const { return error_code_; }
  const std::string& error_description() const { return error_description_; }
  auto fields() const { return std::tie(error_code_, error_description_); }
  // "Authorization failed due to {code}: {description}".
  std::string to_string() const override;

 private:
  std::string error_code_;
  std::string error_description_;
};

// Exchanging the authorization code failed for lack of a usable answer or of the network.
// `exception` is the failure itself (its kind chooses the alert's reason); `failure` is its
// message, masked as free text, which is all the text form shows.
class AuthCodeExchangeFailedNotification final : public NotificationType<AuthCodeExchangeFailedNotification> {
 public:
  static constexpr std::string_view class_name = "AuthCodeExchangeFailedNotification";
  explicit AuthCodeExchangeFailedNotification(std::exception_ptr exception);

  const std::exception_ptr& exception() const { return exception_; }
  const std::string& failure() const { return failure_; }
  auto fields() const { return std::tie(failure_); }
  std::string to_string() const override;

 private:
  std::exception_ptr exception_;
  std::string failure_;
};

}  // namespace quarn
