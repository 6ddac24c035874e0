/*
 * Turns raw JSON feed entries into typed event values and answers what an entry means for a user's
 * files, such as whether an item has gone from their view. Construction runs from the base class
 * down: the entry is checked and stored, then its source, then the item within it, and a failed
 * check throws. Parents, owners and statuses are worked out on demand from the stored item.
 * Equality compares class names first, and the subclass comparisons rely on that.
 */
#include "sync/scanner/quarn/quarn_olvec_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/quarn_server_values.h"
#include "sync/preferences_manager.h"
#include "util/time_utils.h"

namespace quarn {
namespace {

// One shared null, so that accessors returning a reference have something lasting to refer to when
// a member is absent.
const nlohmann::json& null_json() {
  static const nlohmann::json null;
  return null;
}

// The member `key` of a map, or null.
const nlohmann::json& member(const nlohmann::json& map, std::string_view key) {
  // A non-map counts as a map without the key, which lets lookups nest: the id of an absent parent
  // is sought in null and comes out as null.
  if (!map.is_object()) return null_json();
  const auto found = map.find(key);
  return found == map.end() ? null_json() : *found;
}

// An identifier as text: a text as it is, an integer in decimal; none for anything else.
std::optional<std::string> id_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The integer 123 and the text "123" both give "123", so ids compare equal whichever form the
  // entry used.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

std::optional<std::string> text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// A sequence id given as an integer or as the text of one; null gives none; ValueError otherwise.
std::optional<std::int64_t> sequence_id_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t parsed = 0;
    // from_chars stops at the first character it cannot use, so the end position is checked too:
    // "12a" parses as 12 but ends at the "a" and is refused. A number too large for 64 bits comes
    // back as an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return parsed;
  }
  throw ValueError(fmt::format("invalid sequence id {}", value.dump()));
}

}  // namespace

std::optional<OlvecTime> parse_olvec_time(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    return parse_iso8601(value.get_ref<const std::string&>()).as_utc();
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

std::string format_olvec_time(OlvecTime time) {
  return DateTime{std::chrono::local_time<std::chrono::microseconds>(time.time_since_epoch()), std::nullopt}.to_string();
}

std::string QuarnControlEvent::to_string() const {
  return fmt::format("QuarnControlEvent(event_type={}, start_time={}, window={})", event_type,
                     format_olvec_time(start_time), window);
}

// ---- QuarnOlvecEvent

QuarnOlvecEvent::QuarnOlvecEvent(nlohmann::json event) : QuarnOlvecEvent(std::move(event), {}) {}

QuarnOlvecEvent::QuarnOlvecEvent(nlohmann::json event, std::initializer_list<std::string_view> source_types)
    : event_(std::move(event)) {
  // Tested before the event type is looked up: `member` would read a non-map as having no
  // event_type, and the caller would get a ValueError instead of a TypeError.
  if (!event_.is_object()) throw TypeError(fmt::format("An Olvec event must be a map, not {}", event_.dump()));
  const auto& type = member(event_, "event_type");
  if (!type.is_string()) throw ValueError(fmt::format("An Olvec event needs an event_type: {}", event_.dump()));
  event_type_ = type.get<std::string>();
  event_id_ = id_text(member(event_, "event_id"));
  created_at_ = parse_olvec_time(member(event_, "created_at"));

  const auto& source = member(event_, "source");
  if (!source.is_null() && !source.is_object()) {
    throw TypeError(fmt::format("The source of an Olvec event must be a map: {}", event_.dump()));
  }
  if (source_types.size() != 0) {
    if (!source.is_object()) throw TypeError(fmt::format("A {} needs a source map", class_name()));
    const auto source_type = text_of(member(source, "type"));
    if (!source_type || std::find(source_types.begin(), source_types.end(), *source_type) == source_types.end()) {
      throw ValueError(fmt::format("Unexpected source type {} of an Olvec event", member(source, "type").dump()));
    }
  }
  source_ = source;
  source_id_ = id_text(member(source_, "id"));
  source_type_ = text_of(member(source_, "type"));
}

std::string QuarnOlvecEvent::to_string() const { return fmt::format("{}({})", class_name(), event_.dump()); }

bool QuarnOlvecEvent::operator==(const QuarnOlvecEvent& other) const {
  // Class names are compared first because the equal_fields overrides downcast `other` with an
  // unchecked static_cast, which would be undefined behaviour for another class.
  return class_name() == other.class_name() && equal_fields(other);
}

bool QuarnOlvecEvent::equal_fields(const QuarnOlvecEvent& other) const {
  // Every other field is read from the entry.
  return event_ == other.event_;
}

// ---- QuarnItemReferencingOlvecEvent

QuarnItemReferencingOlvecEvent::QuarnItemReferencingOlvecEvent(nlohmann::json event,
                                                               std::initializer_list<std::string_view> source_types,
                                                               std::string_view item_key)
    : QuarnOlvecEvent(std::move(event), source_types) {
  if (!source().is_object()) throw TypeError(fmt::format("An item event needs a source map: {}", this->event().dump()));
  item_ = item_key.empty() ? source() : member(source(), item_key);
  if (!item_.is_object()) throw TypeError(fmt::format("An item event needs an item map: {}", this->event().dump()));
  item_id_ = id_text(member(item_, "id"));
  item_type_ = text_of(member(item_, "type"));
  // The entry's own sequence id is parsed even if a subclass replaces it afterwards, so a
  // malformed one throws in either case.
  sequence_id_ = sequence_id_of(member(item_, "sequence_id"));
}

void QuarnItemReferencingOlvecEvent::replace_sequence_id(const nlohmann::json& sequence_id) {
  // Null clears the id. A malformed value throws before the assignment, so the earlier id stays.
  sequence_id_ = sequence_id_of(sequence_id);
}

bool QuarnItemReferencingOlvecEvent::equal_fields(const QuarnOlvecEvent& other) const {
  const auto& that = static_cast<const QuarnItemReferencingOlvecEvent&>(other);
  // The sequence id is compared apart from the entry because it may have been replaced since; the
  // other item fields follow from the entry.
  return QuarnOlvecEvent::equal_fields(other) && sequence_id_ == that.sequence_id_;
}

std::optional<std::string_view> QuarnItemReferencingOlvecEvent::item_status() const {
  const auto status = text_of(member(item_, "item_status"));
  if (!status) return std::nullopt;
  for (const auto value : enum_values<QuarnItemStatus>()) {
    // Returns the enum's own view, not one of `status`, whose text is destroyed when the method
    // returns.
    if (value == *status) return value;
  }
  return std::nullopt;
}

bool QuarnItemReferencingOlvecEvent::item_is_deleted() const {
  const auto status = item_status();
  return status && QuarnItemStatus::is_deleted(*status);
}

const nlohmann::json& QuarnItemReferencingOlvecEvent::item_parent() const {
  const auto& parent = member(item_, "parent");
  return parent.is_object() ? parent : null_json();
}

std::optional<std::string> QuarnItemReferencingOlvecEvent::item_parent_id() const {
  return id_text(member(item_parent(), "id"));
}

const nlohmann::json& QuarnItemReferencingOlvecEvent::item_owner() const {
  const auto& owner = member(item_, "owned_by");
  return owner.is_object() ? owner : null_json();
}

std::optional<std::string> QuarnItemReferencingOlvecEvent::item_owner_id() const {
  return id_text(member(item_owner(), "id"));
}

bool QuarnItemReferencingOlvecEvent::item_is_owned_by_user(const std::optional<std::string>& user_id) const {
  const auto owner = item_owner_id();
  // Without has_value, an item with no owner would match a missing user id, since two empty
  // optionals compare equal.
  return owner.has_value() && owner == user_id;
}

bool QuarnItemReferencingOlvecEvent::item_is_owned_by_user() const {
  return item_is_owned_by_user(get_preference(PreferenceKey::USER_ID).text());
}

bool QuarnItemReferencingOlvecEvent::item_is_not_accessible_to_user(const std::optional<std::string>& user_id) const {
  // Deletion is not tested here: a deleted item without a parent goes on to the checks below and
  // may be logged as an error, so item_is_deleted should be asked first.
  if (item_parent().is_object()) return false;
  const std::string item_text = item_id_.value_or("None");
  // Ownership is settled before the event type, so a move that leaves the user's own item without
  // a parent is logged and does not count as lost to them.
  if (item_is_owned_by_user(user_id)) {
    QLOG_ERROR("non-deleted item {} doesn't have parent in {:>} event, but is owned by user", item_text, event_type());
    return false;
  }
  if (event_type() == ItemOlvecEventType::ITEM_MOVE) return true;
  if (event_type() == ItemOlvecEventType::ITEM_UNDELETE_VIA_TRASH) {
    QLOG_ERROR("undeleted-via-trash item {} doesn't have a parent", item_text);
    return false;
  }
  QLOG_ERROR("non-deleted item {} doesn't have a parent in {:>} event", item_text, event_type());
  return false;
}

bool QuarnItemReferencingOlvecEvent::item_is_not_accessible_to_user() const {
  return item_is_not_accessible_to_user(get_preference(PreferenceKey::USER_ID).text());
}

bool QuarnItemReferencingOlvecEvent::item_is_removed_for_user(const std::optional<std::string>& user_id) const {
  // The order matters: for a deleted item the second test is skipped, and with it the error logs
  // about a missing parent.
  return item_is_deleted() || item_is_not_accessible_to_user(user_id);
}

bool QuarnItemReferencingOlvecEvent::item_is_removed_for_user() const {
  return item_is_removed_for_user(get_preference(PreferenceKey::USER_ID).text());
}

// ---- QuarnItemOlvecEvent

QuarnItemOlvecEvent::QuarnItemOlvecEvent(nlohmann::json event, const nlohmann::json& sequence_id,
                                         NativeStatePtr native_state)
    : QuarnItemReferencingOlvecEvent(std::move(event), {}, "") {
  // Null means that no replacement was given and keeps the item's own id; passing it on would
  // clear that id.
  if (!sequence_id.is_null()) replace_sequence_id(sequence_id);
  set_native_state(std::move(native_state));
}

void QuarnItemOlvecEvent::set_native_state(NativeStatePtr native_state) {
  if (native_state && native_state->class_name() != "QuarnNativeState") {
    throw TypeError(fmt::format("An Olvec item event holds a QuarnNativeState, not a {}", native_state->class_name()));
  }
  // Assigned only after the class check, so a refused state leaves the earlier one in place. Null
  // removes the state.
  native_state_ = std::move(native_state);
}

bool QuarnItemOlvecEvent::can_affect_root_folder_contents() const {
  return event_type() == ItemOlvecEventType::ITEM_MOVE && item_type() == "folder";
}

bool QuarnItemOlvecEvent::equal_fields(const QuarnOlvecEvent& other) const {
  const auto& that = static_cast<const QuarnItemOlvecEvent&>(other);
  if (!QuarnItemReferencingOlvecEvent::equal_fields(other)) return false;
  // With at least one state absent, the pointers are equal only if both are; two present states
  // are compared by content.
  if (!native_state_ || !that.native_state_) return native_state_ == that.native_state_;
  return *native_state_ == *that.native_state_;
}

// ---- QuarnCollabOlvecEvent

QuarnCollabOlvecEvent::QuarnCollabOlvecEvent(nlohmann::json event)
    : QuarnItemReferencingOlvecEvent(std::move(event), {"collaboration"}, "item") {}

bool QuarnCollabOlvecEvent::can_affect_root_folder_contents() const {
  if (event_type() == CollabOlvecEventType::COLLAB_ROLE_CHANGE) return false;
  if (event_type() == CollabOlvecEventType::COLLAB_INVITE_COLLABORATOR) {
    // An invitation with a missing or non-text status counts as not accepted.
    return text_of(member(collaboration(), "status")) == "accepted";
  }
  // Also reached for event types outside the enum, so an unknown type counts as able to change the
  // root folder.
  return true;
}

// ---- QuarnGroupMembershipOlvecEvent

QuarnGroupMembershipOlvecEvent::QuarnGroupMembershipOlvecEvent(nlohmann::json event)
    : QuarnOlvecEvent(std::move(event), {"group_membership"}) {}

// A membership without a user or group gives null here, and the id read from it is then none;
// nothing throws.
const nlohmann::json& QuarnGroupMembershipOlvecEvent::user() const { return member(source(), "user"); }
std::optional<std::string> QuarnGroupMembershipOlvecEvent::user_id() const { return id_text(member(user(), "id")); }
const nlohmann::json& QuarnGroupMembershipOlvecEvent::group() const { return member(source(), "group"); }
std::optional<std::string> QuarnGroupMembershipOlvecEvent::group_id() const { return id_text(member(group(), "id")); }

}  // namespace quarn
