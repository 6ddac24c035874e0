/*
 * Composes the exception text from class name, optional message and dumped JSON, and keeps the
 * JSON and message for the accessors.
 */
#include "sync/core/quarn_api_failure.h"

#include <fmt/format.h>

#include <utility>

namespace quarn {
namespace {

std::string failure_text(std::string_view class_name, const std::optional<std::string>& message,
                         const nlohmann::json& result) {
  return fmt::format("{}{} quarn_result: {}", class_name, message ? fmt::format(" message: {},", *message) : "",
                     result.dump());
}

}  // namespace

QuarnAPIFailure::QuarnAPIFailure(nlohmann::json quarn_result, std::optional<std::string> message)
    : QuarnAPIFailure("QuarnAPIFailure", std::move(quarn_result), std::move(message)) {}

// The base is initialised before the members, so failure_text reads quarn_result and message while
// they are whole; only then are they moved.
QuarnAPIFailure::QuarnAPIFailure(std::string_view class_name, nlohmann::json quarn_result,
                                 std::optional<std::string> message)
    : std::runtime_error(failure_text(class_name, message, quarn_result)),
      quarn_result_(std::move(quarn_result)),
      message_(std::move(message)) {}

}  // namespace quarn
