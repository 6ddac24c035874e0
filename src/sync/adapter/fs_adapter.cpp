/*
 * Assembles one side's parts and takes them apart again. The constructor only stores and checks
 * the arguments; `build` then makes each part from those before it, calling the leaf's two factory
 * methods on the way. Changes reported by the sync API reach the monitor through the transaction
 * and the small forwarding class below.
 */
#include "sync/adapter/fs_adapter.h"

#include <utility>

#include "desktop_utils/quarn_assert.h"
#include "sync/adapter/item_state_to_native_state.h"

namespace quarn {

// The monitor as the executor transaction sees it.
class FSAdapter::TransactionMonitor final : public ExecutorTransactionMonitor {
 public:
  // Keeps a bare reference, so this object must not be used once the monitor is gone.
  explicit TransactionMonitor(FSMonitor& monitor) : monitor_(monitor) {}

  void modify_native_state_from_opposite(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                         std::optional<std::int64_t> sequence_id) override {
    monitor_.modify_native_state_from_opposite(native_id, updated_fields, sequence_id);
  }
  std::shared_ptr<const ItemState> create_native_state_from_opposite(NativeStatePtr native_state,
                                                                     std::optional<std::int64_t> sequence_id) override {
    return monitor_.create_native_state_from_opposite(std::move(native_state), sequence_id);
  }

 private:
  FSMonitor& monitor_;
};

FSAdapter::FSAdapter(FSAdapterArguments arguments) : arguments_(std::move(arguments)) {
  // Checks the member, since the parameter has already been moved from. The content cache and the
  // drive parts may be null and are not checked.
  quarn_assert(arguments_.config != nullptr && arguments_.last_sync_item_store != nullptr &&
                   arguments_.sync_event_queue != nullptr && arguments_.state_store != nullptr,
               "An adapter needs its configuration, the last-sync store, its queue and its state store.");
}

FSAdapter::~FSAdapter() {
  // The sync API and the transaction refer to the monitor and the activity; the monitor refers to
  // the activity, the queue and the stores.
  sync_api_.reset();
  // For the parts held by `shared_ptr`, a reset gives up the adapter's share; the object dies here
  // only if nobody else holds one.
  executor_transaction_.reset();
  transaction_monitor_.reset();
  monitor_.reset();
  executor_activity_.reset();
}

// Kept out of the constructor because the factory methods are pure virtual here, and a call during
// base construction would not reach the leaf's versions.
void FSAdapter::build() {
  quarn_assert(monitor_ == nullptr, "An adapter is built once.");
  // Has to exist before `create_fs_monitor`, as `monitor_arguments` dereferences it.
  executor_activity_ = std::make_unique<ExecutorActivity>(arguments_.fs_adapter_id);
  monitor_ = create_fs_monitor();
  quarn_assert(monitor_ != nullptr, "The adapter made no monitor.");
  transaction_monitor_ = std::make_unique<TransactionMonitor>(*monitor_);
  executor_transaction_ = std::make_shared<ExecutorTransaction>(*transaction_monitor_, *executor_activity_);
  sync_api_ = create_sync_api(executor_transaction_);
  quarn_assert(sync_api_ != nullptr, "The adapter made no sync API.");
}

// Usable only once `build` has made the activity, so a leaf calls it from `create_fs_monitor` or
// later, not before `build`.
FSMonitorArguments FSAdapter::monitor_arguments(ItemID root_item_id,
                                                std::unique_ptr<NativeIDItemIDMapper> id_mapper) const {
  return FSMonitorArguments{.adapter_id = arguments_.fs_adapter_id,
                            .last_sync_item_store = *arguments_.last_sync_item_store,
                            .sync_event_queue = *arguments_.sync_event_queue,
                            .executor_activity = *executor_activity_,
                            .state_store = *arguments_.state_store,
                            .root_item_id = std::move(root_item_id),
                            .id_mapper = std::move(id_mapper),
                            .to_native_state = to_native_state};
}

}  // namespace quarn
