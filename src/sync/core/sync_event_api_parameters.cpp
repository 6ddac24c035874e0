/*
 * Fills a parameter record from an item state and picks the record class for an event type. The
 * base constructor copies each listed field out of the state and insists on a value unless the
 * field is listed as optional. The factory function maps the event type to its class, which hands
 * its own field lists to that constructor.
 */
#include "sync/core/sync_event_api_parameters.h"

#include <algorithm>

#include "desktop_utils/factory.h"
#include "desktop_utils/quarn_assert.h"

namespace quarn {

SyncEventAPIParameters::SyncEventAPIParameters(std::string_view class_name, std::string_view sync_event_type,
                                               std::span<const std::string_view> field_names,
                                               std::span<const std::string_view> may_be_empty,
                                               const ItemState& item_state)
    : FieldRecord(class_name, field_names), sync_event_type_(sync_event_type) {
  for (std::string_view name : field_names) {
    // A field the state lacks gets a default slot, so it meets the same check below as a field
    // that is there.
    FieldSlot value = item_state.has_field(name) ? item_state.get_field(name) : FieldSlot();
    bool optional = std::find(may_be_empty.begin(), may_be_empty.end(), name) != may_be_empty.end();
    quarn_assert(optional || !value.is_empty(), "Sync event parameter '{}' should be defined to allow execution on target fs",
                 name);
    set(name, std::move(value));
  }
}

std::unique_ptr<SyncEventAPIParameters> make_sync_event_api_parameters(std::string_view sync_event_type,
                                                                       const ItemState& new_source_item_state) {
  using ParametersFactory = Factory<SyncEventAPIParameters, std::string_view, const ItemState&>;
  // Built on the first call; C++ makes that initialisation thread-safe, and later calls only read
  // the const factory.
  static const ParametersFactory factory = [] {
    ParametersFactory f;
    f.register_class<CreateSyncEventAPIParameters>(CreateSyncEventAPIParameters::kSyncEventType)
        .register_class<EditSyncEventAPIParameters>(EditSyncEventAPIParameters::kSyncEventType)
        .register_class<RenameSyncEventAPIParameters>(RenameSyncEventAPIParameters::kSyncEventType)
        .register_class<DeleteSyncEventAPIParameters>(DeleteSyncEventAPIParameters::kSyncEventType)
        .register_class<MoveSyncEventAPIParameters>(MoveSyncEventAPIParameters::kSyncEventType)
        .register_class<LockChangeSyncEventAPIParameters>(LockChangeSyncEventAPIParameters::kSyncEventType);
    return f;
  }();
  return factory.create(sync_event_type, new_source_item_state);
}

}  // namespace quarn
