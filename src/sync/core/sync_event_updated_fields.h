// Updated-field records: the fields the last-sync item store must change in one item's row after
// an event has succeeded. One record class per side and event type, built through a factory keyed
// by the event type (`SyncEventUpdatedFieldsGenerator`).
//
// A class's fields are `item_id`, then its event type's fields, then the side member's own:
//
//   type         per type                                              cloud member adds   local member adds
//   CREATE       item_type parent_item_id name size is_deleted checksum owner_id lock_state  content_updated_at content_created_at native_id
//   EDIT         size checksum                                         -                   content_updated_at native_id
//   RENAME       name                                                  -                   -
//   DELETE       is_deleted                                            -                   -
//   MOVE         parent_item_id name                                   -                   -
//   LOCK_CHANGE  -                                                     lock_state          -
//
// A record is built from (event type, item state, explicit values): each field takes the explicit
// value when one is given, else the state's value (empty when the state has no such field). Fields
// may hold `NotChanged`. `NoOpSyncEventUpdatedFields` holds an item id alone, for operations that
// change no field. Records are values; one thread at a time may change one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_utils/factory.h"
#include "sync/core/field_record.h"
#include "sync/core/item_state.h"
#include "util/sync_event_type.h"

namespace quarn {

// Explicit field values by name.
using ExplicitFieldValues = std::vector<std::pair<std::string_view, FieldSlot>>;

class SyncEventUpdatedFields : public FieldRecord {
 public:
  virtual ~SyncEventUpdatedFields() = default;

  // The event type of the record's class (empty for the no-op record).
  std::string_view sync_event_type() const { return sync_event_type_; }
  const FieldSlot& item_id() const { return get(ItemStateField::ITEM_ID); }

  virtual std::unique_ptr<SyncEventUpdatedFields> clone() const = 0;

  static std::string_view get_factory_key_for(std::string_view sync_event_type, const ItemState&,
                                              const ExplicitFieldValues&) {
    return sync_event_type;
  }

 protected:
  SyncEventUpdatedFields(std::string_view class_name, std::string_view sync_event_type,
                         std::span<const std::string_view> field_names, const ItemState* item_state,
                         const ExplicitFieldValues& explicit_values);
  SyncEventUpdatedFields(const SyncEventUpdatedFields&) = default;

 private:
  std::string_view sync_event_type_;
};

class NoOpSyncEventUpdatedFields final : public SyncEventUpdatedFields {
 public:
  explicit NoOpSyncEventUpdatedFields(FieldSlot item_id);
  std::unique_ptr<SyncEventUpdatedFields> clone() const override {
    return std::make_unique<NoOpSyncEventUpdatedFields>(*this);
  }
};

// The cloud side's family; `quarn_id` is element 0 of the item id.
class QuarnSyncEventUpdatedFields : public SyncEventUpdatedFields {
 public:
  std::optional<std::string> quarn_id() const;

 protected:
  using SyncEventUpdatedFields::SyncEventUpdatedFields;
};

// The local side's family; `local_id` is the item id.
class LocalSyncEventUpdatedFields : public SyncEventUpdatedFields {
 public:
  std::optional<LocalItemID> local_id() const;

 protected:
  using SyncEventUpdatedFields::SyncEventUpdatedFields;
};

// The field list of a side's record for an event type.
std::span<const std::string_view> quarn_updated_field_names(std::string_view sync_event_type);
std::span<const std::string_view> local_updated_field_names(std::string_view sync_event_type);

#define QUARN_UPDATED_FIELDS_CLASS(Name, SideBase, event_type, field_list)                                     \
  class Name final : public SideBase {                                                                         \
   public:                                                                                                     \
    static constexpr std::string_view kSyncEventType = event_type;                                             \
    explicit Name(const ItemState& item_state, const ExplicitFieldValues& explicit_values = {})                \
        : SideBase(#Name, kSyncEventType, field_list(kSyncEventType), &item_state, explicit_values) {}         \
    Name(std::string_view, const ItemState& item_state, const ExplicitFieldValues& explicit_values)            \
        : Name(item_state, explicit_values) {}                                                                 \
    std::unique_ptr<SyncEventUpdatedFields> clone() const override { return std::make_unique<Name>(*this); }   \
  }

QUARN_UPDATED_FIELDS_CLASS(QuarnCreateUpdatedFields, QuarnSyncEventUpdatedFields, SyncEventType::CREATE, quarn_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(QuarnEditUpdatedFields, QuarnSyncEventUpdatedFields, SyncEventType::EDIT, quarn_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(QuarnRenameUpdatedFields, QuarnSyncEventUpdatedFields, SyncEventType::RENAME, quarn_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(QuarnDeleteUpdatedFields, QuarnSyncEventUpdatedFields, SyncEventType::DELETE, quarn_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(QuarnMoveUpdatedFields, QuarnSyncEventUpdatedFields, SyncEventType::MOVE, quarn_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(QuarnLockChangeUpdatedFields, QuarnSyncEventUpdatedFields, SyncEventType::LOCK_CHANGE, quarn_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(LocalCreateUpdatedFields, LocalSyncEventUpdatedFields, SyncEventType::CREATE, local_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(LocalEditUpdatedFields, LocalSyncEventUpdatedFields, SyncEventType::EDIT, local_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(LocalRenameUpdatedFields, LocalSyncEventUpdatedFields, SyncEventType::RENAME, local_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(LocalDeleteUpdatedFields, LocalSyncEventUpdatedFields, SyncEventType::DELETE, local_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(LocalMoveUpdatedFields, LocalSyncEventUpdatedFields, SyncEventType::MOVE, local_updated_field_names);
QUARN_UPDATED_FIELDS_CLASS(LocalLockChangeUpdatedFields, LocalSyncEventUpdatedFields, SyncEventType::LOCK_CHANGE, local_updated_field_names);

#undef QUARN_UPDATED_FIELDS_CLASS

// Builds the member of a side's family for an event type. `SideBase` is
// `QuarnSyncEventUpdatedFields` or `LocalSyncEventUpdatedFields`. Built once, then read-only.
template <typename SideBase>
class SyncEventUpdatedFieldsGenerator {
 public:
  SyncEventUpdatedFieldsGenerator();

  std::unique_ptr<SideBase> generate_updated_fields(std::string_view sync_event_type, const ItemState& item_state,
                                                    const ExplicitFieldValues& explicit_values = {}) const;

 private:
  Factory<SideBase, std::string_view, const ItemState&, const ExplicitFieldValues&> factory_;
};

template <>
SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields>::SyncEventUpdatedFieldsGenerator();
template <>
SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields>::SyncEventUpdatedFieldsGenerator();
extern template class SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields>;
extern template class SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields>;

}  // namespace quarn
