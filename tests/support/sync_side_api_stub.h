// A side's operations for tests that script only a few of them: every operation the test does not
// replace fails with UNEXPECTED_ERROR, `no_op` succeeds, the side is online. Carries an adapter id
// and name (by default an empty id and "Stub").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sync/core/sync_event_updated_fields.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/core/sync_side_api.h"

namespace quarn::test_support {

class SyncSideAPIStub : public SyncSideAPI {
 public:
  explicit SyncSideAPIStub(std::string adapter_id = {}, std::string adapter_name = "Stub")
      : adapter_id_(std::move(adapter_id)), adapter_name_(std::move(adapter_name)) {}

  const std::string& adapter_id() const override { return adapter_id_; }
  const std::string& adapter_name() const override { return adapter_name_; }
  bool is_fs_online() override { return true; }
  FSAPIResult create_item(const CreateItemArguments&) override { return unscripted(); }
  FSAPIResult edit_item(const EditItemArguments&) override { return unscripted(); }
  FSAPIResult sync_item_contents(const EditItemArguments&) override { return unscripted(); }
  FSAPIResult move_item(const MoveItemArguments&) override { return unscripted(); }
  FSAPIResult delete_item(const DeleteItemArguments&) override { return unscripted(); }
  FSAPIResult set_item_mutability(const ItemID&, bool) override { return unscripted(); }
  FSAPIResult no_op(const std::optional<ItemID>& item_id) override {
    return FSAPIResult(true, SyncFailureReason::NONE,
                       std::make_shared<NoOpSyncEventUpdatedFields>(to_field_slot(item_id)));
  }
  std::shared_ptr<SyncContentStream> get_content_stream(const ItemID&, std::int64_t) override { return nullptr; }
  std::optional<std::string> get_owner_name(const ItemState&) override { return std::nullopt; }

 private:
  FSAPIResult unscripted() const {
    return FSAPIResult(false, SyncFailureReason::UNEXPECTED_ERROR, nullptr, nullptr, std::nullopt, adapter_name_);
  }

  std::string adapter_id_;
  std::string adapter_name_;
};

}  // namespace quarn::test_support
