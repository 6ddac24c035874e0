// The base of builders that describe a whole tree held elsewhere (the last-sync item store, the
// drive's snapshot): a root identifier, the state of a node and the (child identifier, child
// state) pairs of a node. A shadow is built from one by walking it breadth-first. Used by one
// thread at a time (the monitor's start-up).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "sync/core/native_state.h"

namespace quarn {

template <typename Identifier>
class TreeNativeStateBuilder {
 public:
  explicit TreeNativeStateBuilder(Identifier root_identifier) : root_identifier_(std::move(root_identifier)) {}
  virtual ~TreeNativeStateBuilder() = default;

  const Identifier& root_identifier() const { return root_identifier_; }
  NativeStatePtr root_native_state() const { return native_state(root_identifier_, std::nullopt); }

  virtual NativeStatePtr native_state(const Identifier& identifier,
                                      const std::optional<NativeID>& parent_native_id) const = 0;
  virtual std::vector<std::pair<Identifier, NativeStatePtr>> children_native_states(
      const Identifier& parent_identifier, const NativeStatePtr& parent_native_state) const = 0;

 private:
  Identifier root_identifier_;
};

}  // namespace quarn
