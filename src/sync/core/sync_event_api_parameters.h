// API parameters: the values the target side's sync API needs to replay an event, one record class
// per event type, built from the event's new source item state through a factory keyed by the
// event type (`make_sync_event_api_parameters`).
//
//   record                              fields                                            may be empty
//   CreateSyncEventAPIParameters        name item_type parent_item_id checksum lock_state checksum lock_state
//   EditSyncEventAPIParameters          item_id checksum                                  checksum
//   RenameSyncEventAPIParameters        item_id name
//   DeleteSyncEventAPIParameters        item_id
//   MoveSyncEventAPIParameters          item_id parent_item_id name
//   LockChangeSyncEventAPIParameters    item_id lock_state                                lock_state
//
// Each field takes the state's value of the same name; a field that may not be empty must have one,
// else the assertion "Sync event parameter '{}' should be defined to allow execution on target fs"
// fails. Records are mutable (a result may rename the item before a retry) and are not hashed.
// One thread at a time may change one.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "sync/core/field_record.h"
#include "sync/core/item_state.h"
#include "util/sync_event_type.h"

namespace quarn {

class SyncEventAPIParameters : public FieldRecord {
 public:
  virtual ~SyncEventAPIParameters() = default;

  std::string_view sync_event_type() const { return sync_event_type_; }
  virtual std::unique_ptr<SyncEventAPIParameters> clone() const = 0;

  static std::string_view get_factory_key_for(std::string_view sync_event_type, const ItemState&) {
    return sync_event_type;
  }

 protected:
  SyncEventAPIParameters(std::string_view class_name, std::string_view sync_event_type,
                         std::span<const std::string_view> field_names,
                         std::span<const std::string_view> may_be_empty, const ItemState& item_state);
  SyncEventAPIParameters(const SyncEventAPIParameters&) = default;

 private:
  std::string_view sync_event_type_;
};

namespace api_parameter_fields {
using F = ItemStateField;
inline constexpr std::string_view kCreate[] = {F::NAME, F::ITEM_TYPE, F::PARENT_ITEM_ID, F::CHECKSUM, F::LOCK_STATE};
inline constexpr std::string_view kCreateMayBeEmpty[] = {F::CHECKSUM, F::LOCK_STATE};
inline constexpr std::string_view kEdit[] = {F::ITEM_ID, F::CHECKSUM};
inline constexpr std::string_view kEditMayBeEmpty[] = {F::CHECKSUM};
inline constexpr std::string_view kRename[] = {F::ITEM_ID, F::NAME};
inline constexpr std::string_view kDelete[] = {F::ITEM_ID};
inline constexpr std::string_view kMove[] = {F::ITEM_ID, F::PARENT_ITEM_ID, F::NAME};
inline constexpr std::string_view kLockChange[] = {F::ITEM_ID, F::LOCK_STATE};
inline constexpr std::string_view kLockChangeMayBeEmpty[] = {F::LOCK_STATE};
}  // namespace api_parameter_fields

#define QUARN_API_PARAMETERS_CLASS(Name, event_type, fields, may_be_empty)                                  \
  class Name final : public SyncEventAPIParameters {                                                        \
   public:                                                                                                  \
    static constexpr std::string_view kSyncEventType = event_type;                                          \
    explicit Name(const ItemState& item_state)                                                              \
        : SyncEventAPIParameters(#Name, kSyncEventType, fields, may_be_empty, item_state) {}                \
    Name(std::string_view, const ItemState& item_state) : Name(item_state) {}                               \
    std::unique_ptr<SyncEventAPIParameters> clone() const override { return std::make_unique<Name>(*this); } \
  }

QUARN_API_PARAMETERS_CLASS(CreateSyncEventAPIParameters, SyncEventType::CREATE, api_parameter_fields::kCreate,
                           api_parameter_fields::kCreateMayBeEmpty);
QUARN_API_PARAMETERS_CLASS(EditSyncEventAPIParameters, SyncEventType::EDIT, api_parameter_fields::kEdit,
                           api_parameter_fields::kEditMayBeEmpty);
QUARN_API_PARAMETERS_CLASS(RenameSyncEventAPIParameters, SyncEventType::RENAME, api_parameter_fields::kRename,
                           std::span<const std::string_view>{});
QUARN_API_PARAMETERS_CLASS(DeleteSyncEventAPIParameters, SyncEventType::DELETE, api_parameter_fields::kDelete,
                           std::span<const std::string_view>{});
QUARN_API_PARAMETERS_CLASS(MoveSyncEventAPIParameters, SyncEventType::MOVE, api_parameter_fields::kMove,
                           std::span<const std::string_view>{});
QUARN_API_PARAMETERS_CLASS(LockChangeSyncEventAPIParameters, SyncEventType::LOCK_CHANGE,
                           api_parameter_fields::kLockChange, api_parameter_fields::kLockChangeMayBeEmpty);

#undef QUARN_API_PARAMETERS_CLASS

// The record of the event type, built from the new source item state.
std::unique_ptr<SyncEventAPIParameters> make_sync_event_api_parameters(std::string_view sync_event_type,
                                                                       const ItemState& new_source_item_state);

}  // namespace quarn
