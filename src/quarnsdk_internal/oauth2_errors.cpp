/*
 * Turns an OAuth2 error code into a C++ exception. A small table links the device-pinning codes to
 * functions that each throw one exception type; a code not found there becomes an
 * OAuth2ValidationException.
 */
#include "quarnsdk_internal/oauth2_errors.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quarn {
namespace {

using Raise = void (*)(const std::string&, const std::string&);

template <typename E>
void raise_as(const std::string& code, const std::string& description) {
  throw E(code, description);
}

// Codes are compared exactly, including case. A new device error needs its exception type and a
// row here, with the array size raised to match.
constexpr std::array<std::pair<std::string_view, Raise>, 4> kDevicePinningErrors = {{
    {"exceeded_device_limits", &raise_as<ExceedDeviceLimitException>},
    {"missing_device_id", &raise_as<MissingDeviceIDException>},
    {"unauthorized_device", &raise_as<UnauthorizedDeviceException>},
    {"unsupported_device_pinning_runtime", &raise_as<UnsupportedDevicePinningRuntimeException>},
}};

}  // namespace

// The base class is initialized before the members, so the message is formatted while both texts
// are still intact; only then are they moved.
OAuth2ValidationException::OAuth2ValidationException(std::string error_code, std::string error_description)
    : std::runtime_error(fmt::format("OAuth2 token API request failed with error: {} with description: {}",
                                     error_code, error_description)),
      error_code_(std::move(error_code)),
      error_description_(std::move(error_description)) {}

void raise_oauth2_error(const std::string& error_code, const std::string& error_description) {
  for (const auto& [code, raise] : kDevicePinningErrors) {
    // Each function in the table throws, so the loop goes on only past rows that do not match.
    if (code == error_code) raise(error_code, error_description);
  }
  throw OAuth2ValidationException(error_code, error_description);
}

}  // namespace quarn
