// The two alerts that stop the user when the service's device-pinning policy refuses this device:
// the device is not authorized ("unauthorized_device"), or the older per-user limit of tokens is
// reached ("exceeded_device_limits"). Each is a modal question with one "OK" response, asked
// through the question broker (SyncOracle), which shows it once the user interface answers
// questions; the answer is not waited for.
//
// Class operations only; any thread may call them. Each call asks one question, also when the same
// refusal repeats.
#pragma once

#include "oracle_messages/user_message.h"

namespace quarn {

class DevicePinningException;

class InvalidDeviceErrorHandler {
 public:
  InvalidDeviceErrorHandler() = delete;

  // Ids "UNAUTHORIZED_DEVICE" and "EXCEEDED_DEVICE_LIMIT"; the texts pass through the catalogue.
  static const UserMessagePrototype& UNAUTHORIZED_DEVICE();
  static const UserMessagePrototype& EXCEEDED_DEVICE_LIMIT();

  // Asks the question and returns at once. A broker that refuses it is logged, never raised.
  static void handle_unauthorized_device_error();
  static void handle_exceeded_device_limit_error();

  // A sign-in the service refused for this device: logs the refusal and shows its alert (the
  // device-limit alert for "exceeded_device_limits", the unauthorized-device alert for
  // "unauthorized_device"); a refusal for want of a device id posts
  // DevicePinningFailedNotification ("unsupported_device_pinning_runtime" only when
  // `announce_runtime_refusal`).
  static void handle_sign_in_refusal(const DevicePinningException& error, bool announce_runtime_refusal);
};

}  // namespace quarn
