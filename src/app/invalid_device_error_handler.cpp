/*
 * Maps a device refusal to what the user gets: one of two fixed questions, or a notification for
 * the remaining kinds. The sign-in entry point picks by the exception's dynamic type, logs, and
 * goes through the matching handler to one helper that hands the question to the broker. The
 * handlers can also be called directly, without the refusal's log line.
 */
#include "app/invalid_device_error_handler.h"

#include <exception>
#include <memory>

#include "app/authentication_notifications.h"
#include "log/log.h"
#include "oracle/oracle.h"
#include "quarnsdk_internal/oauth2_errors.h"
#include "util/localization_utils.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

// Each call makes a new message from the shared prototype. Failures derived from std::exception
// end here, so a sign-in path that shows an alert goes on without it.
void ask(const UserMessagePrototype& prototype) {
  try {
    SyncOracle::get_shared_instance().ask(std::make_shared<const UserMessage>(prototype));
  } catch (const std::exception& error) {
    QLOG_WARNING("Could not show the device alert {}: {}", prototype.user_message_id, error.what());
  }
}

}  // namespace

const UserMessagePrototype& InvalidDeviceErrorHandler::UNAUTHORIZED_DEVICE() {
  // Built on the first call, once even when threads race, so the texts are looked up then and not
  // at program start. The returned reference stays valid after the call.
  static const UserMessagePrototype prototype{
      .user_message_id = "UNAUTHORIZED_DEVICE",
      .title = L("You cannot log in from this device because you have exceeded the number of allowed devices"),
      .description = L("Contact your administrator to increase your device limit"),
      .responses = {{L("OK"), true}},
      .suppression_text = std::nullopt,
      .suppression_result = std::nullopt,
  };
  return prototype;
}

const UserMessagePrototype& InvalidDeviceErrorHandler::EXCEEDED_DEVICE_LIMIT() {
  static const UserMessagePrototype prototype{
      .user_message_id = "EXCEEDED_DEVICE_LIMIT",
      .title = L("Can't Log In -- Device Limit Exceeded"),
      .description = L("Your Quarn Administrator has set a limit on allowed devices. To reset your device limit, go to "
                       "the Security tab in your Account Settings on Quarn (from a web browser) and remove the most "
                       "recent Sync application from the list."),
      .responses = {{L("OK"), true}},
      .suppression_text = std::nullopt,
      .suppression_result = std::nullopt,
  };
  return prototype;
}

void InvalidDeviceErrorHandler::handle_unauthorized_device_error() { ask(UNAUTHORIZED_DEVICE()); }

void InvalidDeviceErrorHandler::handle_exceeded_device_limit_error() { ask(EXCEEDED_DEVICE_LIMIT()); }

// The two specific types are tested first; whatever else derives from DevicePinningException falls
// to the last branch and gets no question.
void InvalidDeviceErrorHandler::handle_sign_in_refusal(const DevicePinningException& error,
                                                       bool announce_runtime_refusal) {
  if (dynamic_cast<const UnauthorizedDeviceException*>(&error) != nullptr) {
    QLOG_WARNING("Device id was invalid. {:>}", error);
    handle_unauthorized_device_error();
  } else if (dynamic_cast<const ExceedDeviceLimitException*>(&error) != nullptr) {
    QLOG_WARNING("Device id was invalid, exceeded device limit. {:>}", error);
    handle_exceeded_device_limit_error();
  } else {
    QLOG_WARNING("Device pinning failed. Pinning enabled and device_id was 0. {:>}", error);
    // A missing device id is announced whatever the flag says; for the other remaining kinds the
    // flag decides, and with it false they are only logged.
    if (announce_runtime_refusal || dynamic_cast<const MissingDeviceIDException*>(&error) != nullptr) {
      NotificationCenter::get_shared_instance().notify(DevicePinningFailedNotification());
    }
  }
}

}  // namespace quarn
