// The errors of the logical item shadow, declared at the lowest layer that raises or converts them.
//
// The logical item shadow (sync/monitor) raises `ItemDoesNotExist` when it holds no state for an
// item id or native id; the drive channel's error conversion raises the same error when the drive
// reports that an item does not exist, so that both reach the engine's boundary as one kind (a
// deleted item). The look-up errors live here too, so that the engine core can turn each into its
// failure reason without knowing the monitors. Values; any thread.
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

namespace logical_item_shadow {

// A lookup by location found no single item.
class ItemNotFound : public LogicalItemShadowException {
 public:
  using LogicalItemShadowException::LogicalItemShadowException;
};
// No item stands at the asked (parent, name).
class ItemNotFoundNoItem : public ItemNotFound {
 public:
  using ItemNotFound::ItemNotFound;
};
// Several items stand at the asked (parent, name) where one was expected.
class ItemNotFoundMultipleItems : public ItemNotFound {
 public:
  using ItemNotFound::ItemNotFound;
};
// The tree around an item is broken: no ancestor chain can be given.
class MalformedTree : public LogicalItemShadowException {
 public:
  using LogicalItemShadowException::LogicalItemShadowException;
};
// No path can be built (a missing parent or a loop on the way to the root).
class PathNotFound : public MalformedTree {
 public:
  using MalformedTree::MalformedTree;
};

}  // namespace logical_item_shadow

}  // namespace quarn
