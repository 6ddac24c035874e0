// The errors of the logical item shadow that the platform layer raises too.
//
// The logical item shadow (sync/monitor) raises `ItemDoesNotExist` when it holds no state for an
// item id or native id; the drive channel's error conversion raises the same error when the drive
// reports that an item does not exist, so that both reach the engine's boundary as one kind (a
// deleted item). The classes live here, at the lowest layer that raises them. Values; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace quarn {

class LogicalItemShadowException : public std::runtime_error {
 public:
  explicit LogicalItemShadowException(const std::string& message = {}) : std::runtime_error(message) {}
};

class ItemDoesNotExist : public LogicalItemShadowException {
 public:
  explicit ItemDoesNotExist(const std::string& message = {}) : LogicalItemShadowException(message) {}
};

}  // namespace quarn
