/*
 * Works out which fields an updated-field record holds for a side and event type, fills them, and
 * registers the record classes by event type. A generator's factory picks the class, whose
 * constructor asks its side's name function for the field list and hands it to the shared base
 * constructor. That one copies values from the item state and then lays the explicit values over
 * them. The field lists are built once per side, on first use, and stay in place afterwards.
 */
#include "sync/core/sync_event_updated_fields.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include "desktop_utils/quarn_assert.h"

namespace quarn {

namespace {

using F = ItemStateField;

// item_id, the per-type fields, then the member's own, repeats dropped.
std::vector<std::string_view> compose(std::span<const std::string_view> per_type,
                                      std::span<const std::string_view> member) {
  // The order is kept and the first occurrence wins. A local EDIT gives item_id, size, checksum,
  // content_updated_at, native_id.
  std::vector<std::string_view> fields{F::ITEM_ID};
  for (auto list : {per_type, member}) {
    for (std::string_view name : list) {
      if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
    }
  }
  return fields;
}

// The arrays are static because the returned spans point into them. A type without a branch, such
// as LOCK_CHANGE, gets an empty span, so its record has only item_id and what the side adds.
std::span<const std::string_view> per_type_fields(std::string_view type) {
  static constexpr std::array create{F::ITEM_TYPE, F::PARENT_ITEM_ID, F::NAME, F::SIZE, F::IS_DELETED, F::CHECKSUM};
  static constexpr std::array edit{F::SIZE, F::CHECKSUM};
  static constexpr std::array rename{F::NAME};
  static constexpr std::array remove{F::IS_DELETED};
  static constexpr std::array move{F::PARENT_ITEM_ID, F::NAME};
  if (type == SyncEventType::CREATE) return create;
  if (type == SyncEventType::EDIT) return edit;
  if (type == SyncEventType::RENAME) return rename;
  if (type == SyncEventType::DELETE) return remove;
  if (type == SyncEventType::MOVE) return move;
  return {};
}

using FieldLists = std::map<std::string_view, std::vector<std::string_view>>;

// Walks every event type, not just the keys of `member_fields`, so that a type to which the side
// adds nothing (RENAME, for example) still gets its list and passes the assertion in `lookup`.
FieldLists make_lists(const std::map<std::string_view, std::vector<std::string_view>>& member_fields) {
  FieldLists lists;
  for (std::string_view type : enum_values<SyncEventType>()) {
    auto member = member_fields.find(type);
    std::span<const std::string_view> own;
    if (member != member_fields.end()) own = member->second;
    lists[type] = compose(per_type_fields(type), own);
  }
  return lists;
}

// The span points into the map's vector, so `lists` must outlive it; both callers pass a
// function-level static that is never changed after it is built.
std::span<const std::string_view> lookup(const FieldLists& lists, std::string_view type) {
  auto it = lists.find(type);
  quarn_assert(it != lists.end(), "Unknown sync event type {}", type);
  return it->second;
}

}  // namespace

std::span<const std::string_view> quarn_updated_field_names(std::string_view sync_event_type) {
  static const FieldLists lists = make_lists({
      {SyncEventType::CREATE, {F::OWNER_ID, F::LOCK_STATE}},
      {SyncEventType::LOCK_CHANGE, {F::LOCK_STATE}},
  });
  return lookup(lists, sync_event_type);
}

std::span<const std::string_view> local_updated_field_names(std::string_view sync_event_type) {
  static const FieldLists lists = make_lists({
      {SyncEventType::CREATE, {F::CONTENT_UPDATED_AT, F::CONTENT_CREATED_AT, F::NATIVE_ID}},
      {SyncEventType::EDIT, {F::CONTENT_UPDATED_AT, F::NATIVE_ID}},
  });
  return lookup(lists, sync_event_type);
}

SyncEventUpdatedFields::SyncEventUpdatedFields(std::string_view class_name, std::string_view sync_event_type,
                                               std::span<const std::string_view> field_names,
                                               const ItemState* item_state, const ExplicitFieldValues& explicit_values)
    : FieldRecord(class_name, field_names), sync_event_type_(sync_event_type) {
  // The state is null for the no-op record, which takes its item id from the explicit values
  // alone.
  if (item_state) {
    for (std::string_view name : field_names) {
      // A field that this kind of state does not have is skipped, not treated as an error, and
      // stays as the base class set it up.
      if (item_state->has_field(name)) set(name, item_state->get_field(name));
    }
  }
  // Has to run after the copy from the state, or the state's values would replace the explicit
  // ones.
  for (const auto& [name, value] : explicit_values) set(name, value);
}

namespace {
constexpr std::array<std::string_view, 1> kNoOpFields{ItemStateField::ITEM_ID};
}

NoOpSyncEventUpdatedFields::NoOpSyncEventUpdatedFields(FieldSlot item_id)
    : SyncEventUpdatedFields("NoOpSyncEventUpdatedFields", {}, kNoOpFields, nullptr,
                             {{ItemStateField::ITEM_ID, std::move(item_id)}}) {}

// Gives none both when the slot holds no value and when the id is of another type than the cloud
// side's.
std::optional<std::string> QuarnSyncEventUpdatedFields::quarn_id() const {
  const FieldSlot& id = item_id();
  if (const auto* value = id.get()) {
    if (const auto* quarn = std::get_if<QuarnNativeID>(value)) return quarn->quarn_id;
  }
  return std::nullopt;
}

std::optional<LocalItemID> LocalSyncEventUpdatedFields::local_id() const {
  const FieldSlot& id = item_id();
  if (const auto* value = id.get()) {
    if (const auto* local = std::get_if<std::int64_t>(value)) return *local;
  }
  return std::nullopt;
}

// Each class is registered under its own `kSyncEventType`, so key and field list cannot drift
// apart. A new event type needs a class and a registration for both sides, plus a branch in
// `per_type_fields` if it has fields common to both.
template <>
SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields>::SyncEventUpdatedFieldsGenerator() {
  factory_.register_class<QuarnCreateUpdatedFields>(QuarnCreateUpdatedFields::kSyncEventType)
      .register_class<QuarnEditUpdatedFields>(QuarnEditUpdatedFields::kSyncEventType)
      .register_class<QuarnRenameUpdatedFields>(QuarnRenameUpdatedFields::kSyncEventType)
      .register_class<QuarnDeleteUpdatedFields>(QuarnDeleteUpdatedFields::kSyncEventType)
      .register_class<QuarnMoveUpdatedFields>(QuarnMoveUpdatedFields::kSyncEventType)
      .register_class<QuarnLockChangeUpdatedFields>(QuarnLockChangeUpdatedFields::kSyncEventType);
}

template <>
SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields>::SyncEventUpdatedFieldsGenerator() {
  factory_.register_class<LocalCreateUpdatedFields>(LocalCreateUpdatedFields::kSyncEventType)
      .register_class<LocalEditUpdatedFields>(LocalEditUpdatedFields::kSyncEventType)
      .register_class<LocalRenameUpdatedFields>(LocalRenameUpdatedFields::kSyncEventType)
      .register_class<LocalDeleteUpdatedFields>(LocalDeleteUpdatedFields::kSyncEventType)
      .register_class<LocalMoveUpdatedFields>(LocalMoveUpdatedFields::kSyncEventType)
      .register_class<LocalLockChangeUpdatedFields>(LocalLockChangeUpdatedFields::kSyncEventType);
}

template <typename SideBase>
std::unique_ptr<SideBase> SyncEventUpdatedFieldsGenerator<SideBase>::generate_updated_fields(
    std::string_view sync_event_type, const ItemState& item_state, const ExplicitFieldValues& explicit_values) const {
  // The type serves as the factory key and is also passed on to the class's constructor, which
  // ignores it and uses its own constant.
  return factory_.create(sync_event_type, item_state, explicit_values);
}

// The header declares these instantiations extern, so the code of `generate_updated_fields` is
// emitted here for all other users. They must stay below its definition, since an explicit
// instantiation covers only members already defined at that point.
template class SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields>;
template class SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields>;

}  // namespace quarn
