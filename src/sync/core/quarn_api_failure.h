// The failure a caller of the service raises when a server result or a server item cannot be used:
// the cloud native-state builders for an item they cannot read, the event feed for a reset the
// server refused. It carries the result (or the item) as JSON. A value; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn {

// A server result or server item that could not be used. Text:
// "QuarnAPIFailure message: {}, quarn_result: {}" (no message part without a message).
class QuarnAPIFailure : public std::runtime_error {
 public:
  explicit QuarnAPIFailure(nlohmann::json quarn_result, std::optional<std::string> message = std::nullopt);
  const nlohmann::json& quarn_result() const { return quarn_result_; }
  const std::optional<std::string>& message() const { return message_; }

 protected:
  QuarnAPIFailure(std::string_view class_name, nlohmann::json quarn_result, std::optional<std::string> message);

 private:
  nlohmann::json quarn_result_;
  std::optional<std::string> message_;
};

}  // namespace quarn
