// The failures of the OAuth2 client: the service refused the device (four device-pinning
// errors), refused the request or the redirect for another reason (OAuth2ValidationException),
// answered with a status worth retrying (OAuth2NeedToRetryException), or answered with a body the
// client cannot use (the BadResponseException kinds).
//
// `raise_oauth2_error(code, description)` raises the exception that belongs to an error code of
// the service. Exceptions are immutable values; any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn {

// The service's device-pinning policy refused the device; `error_code` is the service's code.
class DevicePinningException : public std::runtime_error {
 public:
  DevicePinningException(std::string error_code, std::string error_description)
      : std::runtime_error("Encountered a Device ID error"),
        error_code_(std::move(error_code)),
        error_description_(std::move(error_description)) {}
  const std::string& error_code() const { return error_code_; }
  const std::string& error_description() const { return error_description_; }

 private:
  std::string error_code_;
  std::string error_description_;
};

class UnauthorizedDeviceException final : public DevicePinningException {
 public:
  using DevicePinningException::DevicePinningException;
};
class ExceedDeviceLimitException final : public DevicePinningException {
 public:
  using DevicePinningException::DevicePinningException;
};
class UnsupportedDevicePinningRuntimeException final : public DevicePinningException {
 public:
  using DevicePinningException::DevicePinningException;
};
class MissingDeviceIDException final : public DevicePinningException {
 public:
  using DevicePinningException::DevicePinningException;
};

class OAuth2ValidationException : public std::runtime_error {
 public:
  static constexpr std::string_view INVALID_STATE_PARAMETER_ERROR = "invalid_state_parameter";

  OAuth2ValidationException(std::string error_code, std::string error_description);
  const std::string& error_code() const { return error_code_; }
  const std::string& error_description() const { return error_description_; }

 protected:
  explicit OAuth2ValidationException(const std::string& message) : std::runtime_error(message) {}

 private:
  std::string error_code_;
  std::string error_description_;
};

// The answer parsed, but its status says the request is worth sending again (429, 500 to 505).
class OAuth2NeedToRetryException final : public OAuth2ValidationException {
 public:
  OAuth2NeedToRetryException() : OAuth2ValidationException("OAuth2 token API request should be retried") {}
};

class BadResponseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The body is not JSON and is not declared as JSON.
class BadResponseExpectedJson final : public BadResponseException {
 public:
  using BadResponseException::BadResponseException;
};
// The body is declared as JSON but does not parse.
class BadResponseUnableToParseJson final : public BadResponseException {
 public:
  using BadResponseException::BadResponseException;
};
// A request that expects no JSON got an error status.
class BadResponseForHTML final : public BadResponseException {
 public:
  using BadResponseException::BadResponseException;
};

// Raises the device-pinning exception of `error_code`, else OAuth2ValidationException.
[[noreturn]] void raise_oauth2_error(const std::string& error_code, const std::string& error_description);

}  // namespace quarn
