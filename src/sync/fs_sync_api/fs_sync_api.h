// The base of every side's sync API (`FSSyncAPI`): the cloud side's and the local side's
// operations derive from it and answer the contract of `SyncSideAPI` (sync/core/sync_side_api.h).
//
// What the base gives every side:
// - the side's adapter id and display name (`get_adapter_name`), which its failures carry;
// - the side's executor transaction (it may be set after construction, but is there before the
//   first operation runs) and the brackets `change_in_progress` / `changes_in_progress`, which
//   announce each change before the body touches the side and cancel every key they began when
//   the body raises (the error then goes on to the side's error conversion); in the normal path
//   the body ends each key itself (`completed_create`, `completed_change` or `cancel`);
// - `no_op` (success with a record holding only the item id; nothing is touched);
// - `move_item`, which checks the argument rules, answers a move to where the item already is with
//   `no_op` and hands every other move to the side's `move_item_on_side`;
// - `successful_modification_result`, the success of a change with its updated-field record.
//
// A sync API lives as long as the framework; executor threads of both directions call it at once.
// The base keeps no per-call state; `transaction_mutex_` (a leaf) guards only the transaction
// pointer, held to copy it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync/adapter/executor_transaction.h"
#include "sync/core/sync_event_updated_fields.h"
#include "sync/core/sync_side_api.h"
#include "util/lock_rank.h"

namespace quarn {

class FSSyncAPI : public SyncSideAPI {
 public:
  ~FSSyncAPI() override = default;
  FSSyncAPI(const FSSyncAPI&) = delete;
  FSSyncAPI& operator=(const FSSyncAPI&) = delete;

  const std::string& adapter_id() const override { return adapter_id_; }
  const std::string& adapter_name() const override { return adapter_name_; }

  // Set by the adapter once the side's monitor exists.
  void set_executor_transaction(std::shared_ptr<ExecutorTransaction> executor_transaction);

  FSAPIResult no_op(const std::optional<ItemID>& item_id) override;
  FSAPIResult move_item(const MoveItemArguments& arguments) final;

 protected:
  FSSyncAPI(std::string adapter_id, std::shared_ptr<ExecutorTransaction> executor_transaction = nullptr);

  // A move that changes the parent, the name or both (the rules are checked).
  virtual FSAPIResult move_item_on_side(const MoveItemArguments& arguments) = 0;

  // The transaction; an assertion fails when none was set.
  ExecutorTransaction& executor_transaction() const;

  // Begins `key`, runs `body` and returns what it returns; cancels the key and rethrows when the
  // body raises.
  template <typename Body>
  auto change_in_progress(const ExecutorItemKey& key, Body&& body) {
    ExecutorTransaction& transaction = executor_transaction();
    transaction.begin_change(key);
    try {
      return body();
    } catch (...) {
      transaction.cancel(key);
      throw;
    }
  }

  // The same for several keys, begun in order; all are cancelled when the body raises.
  template <typename Body>
  auto changes_in_progress(const std::vector<ExecutorItemKey>& keys, Body&& body) {
    ExecutorTransaction& transaction = executor_transaction();
    std::size_t begun = 0;
    try {
      for (const auto& key : keys) {
        transaction.begin_change(key);
        ++begun;
      }
      return body();
    } catch (...) {
      for (std::size_t i = 0; i < begun; ++i) transaction.cancel(keys[i]);
      throw;
    }
  }

  // Success with the record (no event type, no item state) holding the item id and the fields.
  static FSAPIResult successful_modification_result(std::shared_ptr<const SyncEventUpdatedFields> updated_fields);

 private:
  const std::string adapter_id_;
  const std::string adapter_name_;
  mutable RankedMutex transaction_mutex_{LockLevel::leaf};
  std::shared_ptr<ExecutorTransaction> executor_transaction_;  // guarded by transaction_mutex_
};

}  // namespace quarn
