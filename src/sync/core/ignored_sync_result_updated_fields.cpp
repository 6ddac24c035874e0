#include "sync/core/ignored_sync_result_updated_fields.h"

#include "desktop_utils/factory.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn {

namespace {

using F = ItemStateField;

class IgnoredLocalEditUpdatedFields final : public IgnoredSyncResultUpdatedFields {
 public:
  using IgnoredSyncResultUpdatedFields::IgnoredSyncResultUpdatedFields;
  std::shared_ptr<const ItemState> update_target_item() const override {
    FieldChanges changes = target_item_state_->generate_fake_content_fields();
    changes.emplace_back(F::SIZE, to_field_slot(sync_event_.new_source_item_state()->size()));
    return target_item_state_->copy_with_field_changes(changes);
  }
};

class IgnoredRenameUpdatedFields final : public IgnoredSyncResultUpdatedFields {
 public:
  using IgnoredSyncResultUpdatedFields::IgnoredSyncResultUpdatedFields;
  std::shared_ptr<const ItemState> update_target_item() const override {
    return target_item_state_->copy_with_field_changes(
        {{F::NAME, to_field_slot(sync_event_.new_source_item_state()->name())}});
  }
};

class IgnoredMoveUpdatedFields final : public IgnoredSyncResultUpdatedFields {
 public:
  using IgnoredSyncResultUpdatedFields::IgnoredSyncResultUpdatedFields;
  std::shared_ptr<const ItemState> update_target_item() const override {
    const auto& parent = sync_event_.new_source_item_state()->parent_item_id();
    if (!parent) return target_item_state_;
    const auto target_parent =
        last_sync_item_store_.get_opposite_item_state_by_item_id(sync_event_.source_fs_adapter_id(), *parent);
    if (!target_parent || !target_parent->item_id()) return target_item_state_;
    return target_item_state_->copy_with_field_changes(
        {{F::NAME, to_field_slot(sync_event_.new_source_item_state()->name())},
         {F::PARENT_ITEM_ID, to_field_value(*target_parent->item_id())}});
  }
};

class IgnoredDeleteUpdatedFields final : public IgnoredSyncResultUpdatedFields {
 public:
  using IgnoredSyncResultUpdatedFields::IgnoredSyncResultUpdatedFields;
  std::shared_ptr<const ItemState> update_target_item() const override {
    return target_item_state_->copy_with_field_changes({{F::IS_DELETED, FieldValue(true)}});
  }
};

class IngnoredLockChangeUpdatedFields final : public IgnoredSyncResultUpdatedFields {
 public:
  using IgnoredSyncResultUpdatedFields::IgnoredSyncResultUpdatedFields;
  std::shared_ptr<const ItemState> update_target_item() const override { return target_item_state_; }
};

using IgnoredFactory = Factory<IgnoredSyncResultUpdatedFields, const SyncEvent&, const std::shared_ptr<const ItemState>&,
                               const LastSyncItemStore&>;

const IgnoredFactory& ignored_factory() {
  static const IgnoredFactory factory = [] {
    IgnoredFactory made;
    made.register_class<IgnoredLocalEditUpdatedFields>(SyncEventType::EDIT);
    made.register_class<IgnoredRenameUpdatedFields>(SyncEventType::RENAME);
    made.register_class<IgnoredMoveUpdatedFields>(SyncEventType::MOVE);
    made.register_class<IgnoredDeleteUpdatedFields>(SyncEventType::DELETE);
    made.register_class<IngnoredLockChangeUpdatedFields>(SyncEventType::LOCK_CHANGE);
    return made;
  }();
  return factory;
}

}  // namespace

IgnoredSyncResultUpdatedFields::IgnoredSyncResultUpdatedFields(const SyncEvent& sync_event,
                                                               std::shared_ptr<const ItemState> target_item_state,
                                                               const LastSyncItemStore& last_sync_item_store)
    : sync_event_(sync_event),
      target_item_state_(std::move(target_item_state)),
      last_sync_item_store_(last_sync_item_store) {
  quarn_assert(target_item_state_ != nullptr, "An ignored result needs the target side's last-sync state");
}

std::string_view IgnoredSyncResultUpdatedFields::get_factory_key_for(const SyncEvent& sync_event,
                                                                     const std::shared_ptr<const ItemState>&,
                                                                     const LastSyncItemStore&) {
  quarn_assert(!sync_event.is_create(), "We cannot generate IgnoredSyncResultUpdatedFields for CREATE event.");
  return sync_event.sync_event_type();
}

std::unique_ptr<SyncEventUpdatedFields> IgnoredSyncResultUpdatedFields::updated_fields() const {
  return update_target_item()->get_sync_event_updated_fields(sync_event_.sync_event_type());
}

std::unique_ptr<SyncEventUpdatedFields> ignored_sync_result_updated_fields(
    const SyncEvent& sync_event, const std::shared_ptr<const ItemState>& target_item_state,
    const LastSyncItemStore& last_sync_item_store) {
  return ignored_factory().create(sync_event, target_item_state, last_sync_item_store)->updated_fields();
}

}  // namespace quarn
