/*
 * Keeps what is known of one local item in plain integers, flags and a bit mask, and turns them
 * back into optionals, sets and texts on request. An absent value is marked by a negative kind or
 * a cleared flag, so id comparisons can work on the packed members without building an id. Changes
 * never touch an existing state: fields() unpacks it, copy_with_changes() edits the unpacked
 * fields, and the constructor checks and packs them again. The same data can also be handed on as
 * an item state once the caller supplies the item ids.
 */
#include "sync/adapter/local_native_state.h"

#include <fmt/format.h>

#include <variant>

#include "desktop_utils/enum.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/item_state.h"
#include "sync/core/item_state_enums.h"

namespace quarn {

namespace {

// The bit is the attribute's position in the enumeration: the third member has position 2 and
// gives the mask 4. The mask has eight bits, so a ninth member would be shifted out and give 0.
// Packing and unpacking both use this function, so they agree whatever the order of the members.
std::uint8_t attribute_bit(FSItemAttribute attribute) {
  std::uint8_t bit = 0;
  for (FSItemAttribute member : enum_values<FSItemAttribute>()) {
    if (member == attribute) return static_cast<std::uint8_t>(1U << bit);
    ++bit;
  }
  return 0;
}

// Packs the text into one byte: -1 for none, 0 and 1 for the two known transitions. Any other text
// is refused, since it could not be given back later.
std::int8_t transition_index(const std::optional<std::string>& transition) {
  if (!transition) return -1;
  if (*transition == PackageFolderTransition::PACKAGE_TO_FOLDER) return 0;
  if (*transition == PackageFolderTransition::FOLDER_TO_PACKAGE) return 1;
  throw ValueError(fmt::format("'{}' is not a package folder transition", *transition));
}

std::string optional_number(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "None";
}

// Null when the id holds another side's alternative. The pointer leads into the argument and is
// valid only as long as that id lives.
const LocalNativeID* as_local(const NativeID& id) { return std::get_if<LocalNativeID>(&id); }

template <typename T>
void apply_change(std::optional<T>& target, const TriState<T>& change) {
  // "Not changed" and "changed to nothing" are different: the first leaves the target alone, the
  // second empties it.
  if (!change.is_not_changed()) target = change.optional();
}

}  // namespace

const FSItemAttributes LocalNativeState::EMPTY_ATTRIBUTES{};

LocalNativeState::LocalNativeState(const LocalNativeStateFields& fields)
    : NativeState(NativeStateCommonFields{fields.item_type, fields.name, fields.size, fields.is_deleted,
                                          fields.syncability, fields.checksum}) {
  // Tests whether the flag was given, not its value: false passes, an empty optional does not.
  if (!fields.is_deleted) throw ValueError("LocalNativeState requires is_deleted");
  // An empty set passes; only a missing one is refused, because the packed mask has no way to say
  // "unknown".
  if (!fields.attributes) throw ValueError("LocalNativeState requires attributes");
  if (fields.native_id) {
    // The kind also serves as the presence mark, so it has to be between 0 and 127 to survive the
    // narrowing and not read as "no native id".
    inode_ = fields.native_id->inode;
    kind_ = static_cast<std::int8_t>(fields.native_id->native_item_type);
    // The flag is stored beside the time because 0 is a valid time, the start of 1970, and could
    // not stand for "none".
    id_has_time_ = fields.native_id->content_created_at.has_value();
    created_in_id_ = fields.native_id->content_created_at.value_or(0);
  }
  if (fields.parent_native_id) {
    parent_inode_ = fields.parent_native_id->inode;
    parent_kind_ = static_cast<std::int8_t>(fields.parent_native_id->native_item_type);
    parent_id_has_time_ = fields.parent_native_id->content_created_at.has_value();
    parent_created_in_id_ = fields.parent_native_id->content_created_at.value_or(0);
  }
  has_created_ = fields.content_created_at.has_value();
  content_created_at_ = fields.content_created_at.value_or(0);
  has_updated_ = fields.content_updated_at.has_value();
  content_updated_at_ = fields.content_updated_at.value_or(0);
  for (FSItemAttribute attribute : *fields.attributes) attributes_ |= attribute_bit(attribute);
  package_folder_transition_ = transition_index(fields.package_folder_transition);
  // Only a warning is logged; the values are kept as given. A missing value counts as 0 and is not
  // reported.
  if (is_folder()) {
    if (fields.size.value_or(0) != 0) {
      QLOG_WARNING("Should not be passing a non-zero size for a Folder to LocalNativeState");
    }
    if (fields.content_updated_at.value_or(0) != 0) {
      QLOG_WARNING("Should not be passing a non-zero content_updated_at for a Folder to LocalNativeState");
    }
  }
}

// Throws when there is no id, so has_native_id() must be asked first; native_id() and
// native_id_hash() fail the same way.
LocalNativeID LocalNativeState::local_native_id() const {
  if (kind_ < 0) throw ValueError("LocalNativeState has no native_id");
  return LocalNativeID{inode_, kind_, id_has_time_ ? std::optional<std::int64_t>(created_in_id_) : std::nullopt};
}

std::optional<LocalNativeID> LocalNativeState::local_parent_native_id() const {
  if (parent_kind_ < 0) return std::nullopt;
  return LocalNativeID{parent_inode_, parent_kind_,
                       parent_id_has_time_ ? std::optional<std::int64_t>(parent_created_in_id_) : std::nullopt};
}

std::optional<NativeID> LocalNativeState::parent_native_id() const {
  if (parent_kind_ < 0) return std::nullopt;
  return NativeID(*local_parent_native_id());
}

// The qualification is needed because the member function hides the free function of the same
// name.
std::size_t LocalNativeState::native_id_hash() const { return quarn::native_id_hash(local_native_id()); }

// No parent gives 0 where the item's own hash would throw. A real id may hash to 0 too, so equal
// hashes must still be confirmed with parent_native_id_is().
std::size_t LocalNativeState::parent_native_id_hash() const {
  return parent_kind_ < 0 ? 0 : quarn::native_id_hash(*local_parent_native_id());
}

// Compares against the packed members. The presence of a creation time has to match as well: inode
// 7 without a time differs from inode 7 with time 0. A state without an id matches nothing.
bool LocalNativeState::native_id_is(const NativeID& id) const {
  const LocalNativeID* local = as_local(id);
  return local != nullptr && kind_ >= 0 && local->inode == inode_ && local->native_item_type == kind_ &&
         local->content_created_at.has_value() == id_has_time_ &&
         (!id_has_time_ || *local->content_created_at == created_in_id_);
}

bool LocalNativeState::parent_native_id_is(const NativeID& id) const {
  const LocalNativeID* local = as_local(id);
  return local != nullptr && parent_kind_ >= 0 && local->inode == parent_inode_ &&
         local->native_item_type == parent_kind_ && local->content_created_at.has_value() == parent_id_has_time_ &&
         (!parent_id_has_time_ || *local->content_created_at == parent_created_in_id_);
}

// Two states that both lack an id are not the same item here; equals() has to handle that case
// itself.
bool LocalNativeState::same_native_id_as(const NativeState& other) const {
  const auto* local = dynamic_cast<const LocalNativeState*>(&other);
  return local != nullptr && kind_ >= 0 && local->kind_ == kind_ && local->inode_ == inode_ &&
         local->id_has_time_ == id_has_time_ && (!id_has_time_ || local->created_in_id_ == created_in_id_);
}

// The kind is tested first because the optional dereferenced after it is empty for a state without
// a parent. The comparison goes through the parent's virtual method, so a parent from another side
// simply does not match.
bool LocalNativeState::is_child_of(const NativeState& parent) const {
  return parent_kind_ >= 0 && parent.native_id_is(NativeID(*local_parent_native_id()));
}

std::optional<std::int64_t> LocalNativeState::content_created_at() const {
  return has_created_ ? std::optional<std::int64_t>(content_created_at_) : std::nullopt;
}

std::optional<std::int64_t> LocalNativeState::content_updated_at() const {
  return has_updated_ ? std::optional<std::int64_t>(content_updated_at_) : std::nullopt;
}

// Rebuilds the set on each call by testing every member's bit; is_package() tests its one bit
// directly instead.
FSItemAttributes LocalNativeState::attributes() const {
  FSItemAttributes attributes;
  for (FSItemAttribute member : enum_values<FSItemAttribute>()) {
    if ((attributes_ & attribute_bit(member)) != 0) attributes.insert(member);
  }
  return attributes;
}

std::optional<std::string> LocalNativeState::package_folder_transition() const {
  if (package_folder_transition_ < 0) return std::nullopt;
  return std::string(package_folder_transition_ == 0 ? PackageFolderTransition::PACKAGE_TO_FOLDER
                                                     : PackageFolderTransition::FOLDER_TO_PACKAGE);
}

bool LocalNativeState::is_package() const { return (attributes_ & attribute_bit(FSItemAttribute::MAC_PACKAGE)) != 0; }

NativeStateChanges LocalNativeState::content_info() const {
  // The test is on the item type alone, so a folder is refused even when it has an id and a size.
  if (!is_file()) throw ValueError("Only ItemType.FILE can ask for content_info");
  NativeStateChanges info;
  info.native_id = has_native_id() ? TriState<NativeID>(native_id()) : TriState<NativeID>();
  info.content_updated_at = content_updated_at();
  info.size = size();
  info.checksum = checksum();
  return info;
}

LocalNativeStateFields LocalNativeState::fields() const {
  LocalNativeStateFields fields;
  // Guarded because local_native_id() throws without an id; the parent's counterpart returns an
  // empty optional and needs no test.
  if (has_native_id()) fields.native_id = local_native_id();
  fields.parent_native_id = local_parent_native_id();
  fill_common_fields(fields);
  fields.content_created_at = content_created_at();
  fields.content_updated_at = content_updated_at();
  fields.attributes = attributes();
  fields.package_folder_transition = package_folder_transition();
  return fields;
}

NativeStatePtr LocalNativeState::copy_with_changes(const NativeStateChanges& changes) const {
  // This state has no place for an owner or a lock, so such a change is an error and is not
  // silently dropped.
  if (!changes.owner_id.is_not_changed()) raise_unknown_native_state_field(kClassName, "owner_id");
  if (!changes.lock_state.is_not_changed()) raise_unknown_native_state_field(kClassName, "lock_state");
  LocalNativeStateFields fields = this->fields();
  apply_common_changes<LocalNativeID>(fields, changes);
  apply_change(fields.content_created_at, changes.content_created_at);
  apply_change(fields.content_updated_at, changes.content_updated_at);
  apply_change(fields.attributes, changes.attributes);
  apply_change(fields.package_folder_transition, changes.package_folder_transition);
  // A file's native id carries its creation time: a new creation time without a new id gives the
  // id of (same inode, same kind, new time).
  if (changes.native_id.is_not_changed() && !changes.content_created_at.is_not_changed() &&
      fields.item_type == ItemType::FILE && fields.native_id && fields.content_created_at &&
      local_native_ids_hold_creation_time()) {
    // An explicit new id takes precedence over this step. With inode 7 and time 100, changing only
    // the creation time to 200 gives the id (7, same kind, 200). Clearing the creation time leaves
    // the id as it was.
    fields.native_id = LocalNativeID{fields.native_id->inode, fields.native_id->native_item_type,
                                     fields.content_created_at};
  }
  // Goes through the constructor again, so a change that empties the deletion flag or the
  // attributes throws ValueError.
  return make(fields);
}

// The item ids come from the caller because a native state knows only native ids. Attributes and
// the package transition are not carried over.
std::shared_ptr<const ItemState> LocalNativeState::to_item_state(const std::optional<ItemID>& item_id,
                                                                 const std::optional<ItemID>& parent_item_id) const {
  // An empty id stays empty, as for an item without a parent; an id of another side throws, with
  // `what` telling which argument was wrong.
  auto local_item_id = [](const std::optional<ItemID>& id, std::string_view what) -> std::optional<LocalItemID> {
    if (!id) return std::nullopt;
    const auto* local = std::get_if<LocalItemID>(&*id);
    if (local == nullptr) throw ValueError(fmt::format("passed in {} is not a local item id", what));
    return *local;
  };
  LocalItemStateFields fields;
  fields.item_id = local_item_id(item_id, "item_id");
  fields.item_type = item_type();
  fields.parent_item_id = local_item_id(parent_item_id, "parent_item_id");
  fields.name = name_;
  fields.content_created_at = content_created_at();
  fields.content_updated_at = content_updated_at();
  fields.size = size();
  fields.is_deleted = is_deleted();
  fields.internal_syncability = syncability();
  if (has_native_id()) fields.native_id = local_native_id();
  fields.checksum = checksum();
  return LocalItemState::make(std::move(fields));
}

// The kinds are compared before the ids because same_native_id_as() is false without an id: two
// states with kind -1 would otherwise never be equal. Times are compared as optionals, so a
// missing time differs from 0.
bool LocalNativeState::equals(const NativeState& other) const {
  const auto* local = dynamic_cast<const LocalNativeState*>(&other);
  return local != nullptr && common_fields_equal(other) && local->kind_ == kind_ &&
         (kind_ < 0 || same_native_id_as(*local)) && local->local_parent_native_id() == local_parent_native_id() &&
         local->content_created_at() == content_created_at() && local->content_updated_at() == content_updated_at() &&
         local->attributes_ == attributes_ && local->package_folder_transition_ == package_folder_transition_;
}

// Gives the text of the fields this class adds to the common ones. Missing values are written as
// "None" so that they can be told from 0, and no attributes give "{}".
std::string LocalNativeState::side_fields_text() const {
  std::string attribute_text = "{";
  bool first = true;
  for (FSItemAttribute attribute : attributes()) {
    attribute_text += fmt::format("{}{}", first ? "" : ", ", enum_name(attribute));
    first = false;
  }
  attribute_text += "}";
  return fmt::format("; content_created_at: {}; content_updated_at: {}; attributes: {}; package_folder_transition: {}",
                     optional_number(content_created_at()), optional_number(content_updated_at()), attribute_text,
                     package_folder_transition().value_or("None"));
}

}  // namespace quarn
