/*
 * Adds the local side's parts to the general monitor. The id map is seeded before the base is
 * constructed, since the base takes it with its arguments. Each native state derived from a
 * scanned item then passes through here, where the subclass decides whether the item changed kind
 * and this code picks the direction. Changes coming from the opposite side are logged and handed
 * to the base unaltered.
 */
#include "sync/monitor/local/local_fs_monitor.h"

#include "log/log.h"
#include "sync/adapter/local_native_state.h"
#include "sync/core/item_state_enums.h"
#include "util/item_type.h"

namespace quarn {

namespace {

// The names of the fields a change sets, for the log.
std::string changed_field_names(const NativeStateChanges& fields) {
  // A change of name and size gives "{name, size}" and an empty change gives "{}". The order is
  // that of the calls below, not that in which the fields were set.
  std::string names;
  auto add = [&](std::string_view name, bool changed) {
    if (!changed) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add("native_id", !fields.native_id.is_not_changed());
  add("item_type", !fields.item_type.is_not_changed());
  add("parent_native_id", !fields.parent_native_id.is_not_changed());
  add("name", !fields.name.is_not_changed());
  add("size", !fields.size.is_not_changed());
  add("is_deleted", !fields.is_deleted.is_not_changed());
  add("syncability", !fields.syncability.is_not_changed());
  add("checksum", !fields.checksum.is_not_changed());
  add("content_created_at", !fields.content_created_at.is_not_changed());
  add("content_updated_at", !fields.content_updated_at.is_not_changed());
  add("attributes", !fields.attributes.is_not_changed());
  add("package_folder_transition", !fields.package_folder_transition.is_not_changed());
  return "{" + names + "}";
}

// Runs inside the constructor's initialiser list, as the base needs a finished map. A map the
// caller already supplied is kept and not seeded.
FSMonitorArguments with_id_mapper(FSMonitorArguments arguments) {
  if (!arguments.id_mapper) {
    arguments.id_mapper = LocalFSMonitor::create_id_mapper(arguments.last_sync_item_store, arguments.adapter_id);
  }
  return arguments;
}

}  // namespace

std::unique_ptr<LocalNativeIDItemIDMapper> LocalFSMonitor::create_id_mapper(const LastSyncItemStore& last_sync_item_store,
                                                                           const std::string& adapter_id) {
  auto mapper = std::make_unique<LocalNativeIDItemIDMapper>();
  // With 41 as the highest stored id, new items are numbered after 41. The seed has to be in place
  // before the map hands out its first id, or a new item could take the number of a synced one.
  mapper->update_item_id_generator(last_sync_item_store.get_highest_item_id(adapter_id).value_or(0));
  return mapper;
}

// The kind is read as the item's new one for a NEW_STATE and as its old one for other scanned
// types. A FOLDER in a new state therefore was a package (PACKAGE_TO_FOLDER), while a FOLDER in
// another scanned type is leaving that kind (FOLDER_TO_PACKAGE). Kinds other than these two have
// no transition.
std::optional<std::string_view> LocalFSMonitor::transition_for(std::string_view scanned_item_type,
                                                               int native_item_type) {
  const bool is_new = scanned_item_type == ScannedItemType::NEW_STATE;
  if (native_item_type == NativeItemType::FOLDER) {
    return is_new ? PackageFolderTransition::PACKAGE_TO_FOLDER : PackageFolderTransition::FOLDER_TO_PACKAGE;
  }
  if (native_item_type == NativeItemType::PACKAGE) {
    return is_new ? PackageFolderTransition::FOLDER_TO_PACKAGE : PackageFolderTransition::PACKAGE_TO_FOLDER;
  }
  return std::nullopt;
}

LocalFSMonitor::LocalFSMonitor(LocalFSMonitorArguments arguments)
    : FSMonitor(with_id_mapper(std::move(arguments.monitor))),
      local_os_fs_(*arguments.local_os_fs),
      filter_config_(arguments.filter_config) {}

NativeStatePtr LocalFSMonitor::native_state_from_scanned_item(const ScannedItem& scanned_item) {
  NativeStatePtr state = FSMonitor::native_state_from_scanned_item(scanned_item);
  const auto* local = dynamic_cast<const LocalNativeState*>(state.get());
  // Without a local native id there is no kind to judge, so the base's state is returned as it is.
  if (local == nullptr || !local->has_native_id()) return state;
  const int kind = local->local_native_id().native_item_type;
  // Files are ruled out first, so the subclass's test only sees folders, packages and other
  // non-file kinds.
  if (kind == NativeItemType::FILE || !is_package_folder_transition(*local, scanned_item)) return state;
  const std::optional<std::string_view> transition = transition_for(scanned_item.scanned_item_type(), kind);
  if (!transition) return state;
  // The state is not altered in place: its fields are copied, the transition is set, and a new
  // state is made from them. Holders of the first state do not see the transition.
  LocalNativeStateFields fields = local->fields();
  fields.package_folder_transition = std::string(*transition);
  return LocalNativeState::make(fields);
}

std::shared_ptr<const ItemState> LocalFSMonitor::create_native_state_from_opposite_locked(
    NativeStatePtr native_state, std::optional<std::int64_t> sequence_id) {
  // Logged before the call below, which moves the state away.
  QLOG_DEBUG("creating native_state for id: {}", quarn::to_string(native_state->native_id()));
  return FSMonitor::create_native_state_from_opposite_locked(std::move(native_state), sequence_id);
}

bool LocalFSMonitor::modify_native_state_from_opposite_locked(const NativeID& native_id,
                                                              const NativeStateChanges& updated_fields,
                                                              std::optional<std::int64_t> sequence_id) {
  // Written before the base acts, so the line shows what was asked for; whether it took effect is
  // in the returned value.
  QLOG_INFO("modifying native_state for id {}: {}", quarn::to_string(native_id), changed_field_names(updated_fields));
  return FSMonitor::modify_native_state_from_opposite_locked(native_id, updated_fields, sequence_id);
}

}  // namespace quarn
