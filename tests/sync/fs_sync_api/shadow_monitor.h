// For the local sync APIs' tests: the local monitor's side of the executor transaction, reduced to
// what the tests need: the engine's changes go straight into the shadow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sync/adapter/executor_transaction.h"
#include "sync/monitor/logical_item_shadow.h"

namespace quarn::test_support {

class ShadowMonitor final : public ExecutorTransactionMonitor {
 public:
  explicit ShadowMonitor(LogicalItemShadow& shadow) : shadow_(shadow) {}
  void modify_native_state_from_opposite(const NativeID& native_id, const NativeStateChanges& changes,
                                         std::optional<std::int64_t>) override {
    shadow_.modify_and_update_id_for_native_state_in_logical_item_shadow(native_id, changes);
  }
  std::shared_ptr<const ItemState> create_native_state_from_opposite(NativeStatePtr native_state,
                                                                     std::optional<std::int64_t>) override {
    const ItemID item_id = shadow_.create_and_assign_id_for_native_state_in_logical_item_shadow(native_state);
    const auto parent = native_state->parent_native_id();
    return native_state->to_item_state(item_id, parent ? shadow_.item_id_for_native_id(*parent) : std::nullopt);
  }

 private:
  LogicalItemShadow& shadow_;
};

}  // namespace quarn::test_support
