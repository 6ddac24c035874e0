/*
 * Checks the JSON the service sends and turns it into native states. The field helpers rest on
 * `required`, which refuses a missing, mistyped or empty value through `fail`; a refusal leaves by
 * exception, and the partly filled fields are lost with it. `build_native_state_from_quarn_item`
 * works in a fixed order: the deletion answer, which the mirror mode's builder overrides, decides
 * how a missing parent is handled, the type decides which fields are read, and the sequence id can
 * replace a missing checksum. Lock events take a separate, shorter path that yields only an id and
 * a lock.
 */
#include "sync/adapter/quarn_native_state_builder.h"

#include <fmt/format.h>

#include <charconv>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/syncability_rules.h"
#include "util/app_metric_sink.h"

namespace quarn {

namespace {

enum class Expected { TEXT, DICT, INTEGER };

std::string_view expected_name(Expected expected) {
  switch (expected) {
    case Expected::TEXT:
      return "str";
    case Expected::DICT:
      return "dict";
    case Expected::INTEGER:
      return "int";
  }
  return "";
}

// Null, "", {} and [] are empty; the number 0 and false are not, so a size of 0 passes `required`.
bool is_empty_value(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// The exception carries the object being checked, which for a nested field is the inner one, such
// as the parent's dictionary. Callers go on to use the iterator or value they just tested, so this
// must not return.
[[noreturn]] void fail(const nlohmann::json& checked, const std::string& message) {
  QLOG_ERROR("{}", message);
  throw QuarnAPIFailure(checked, message);
}

// The value at `key`: present, of the expected type and not empty.
const nlohmann::json& required(const nlohmann::json& checked, std::string_view key, Expected expected) {
  // `find` on a JSON value that is not an object returns `end()`, so such a value is reported as a
  // missing field.
  const auto found = checked.find(key);
  if (found == checked.end()) fail(checked, fmt::format("Required field '{}' was not found.", key));
  const nlohmann::json& value = *found;
  // An integer may arrive as text, so a string passes here and is parsed in `required_integer`.
  const bool right_type = (expected == Expected::TEXT && value.is_string()) ||
                          (expected == Expected::DICT && value.is_object()) ||
                          (expected == Expected::INTEGER && (value.is_number_integer() || value.is_string()));
  if (!value.is_null() && !right_type) {
    fail(checked, fmt::format("Field '{}' is not of the expected type {}. Value: {}.", key, expected_name(expected),
                              value.dump()));
  }
  if (is_empty_value(value)) {
    fail(checked, fmt::format("Field '{}' is invalid: Value: {}.", key, value.is_string() ? "" : value.dump()));
  }
  return value;
}

std::string required_text(const nlohmann::json& checked, std::string_view key) {
  return required(checked, key, Expected::TEXT).get<std::string>();
}

// The integer value of a number or of a decimal text.
std::int64_t required_integer(const nlohmann::json& checked, std::string_view key) {
  const nlohmann::json& value = required(checked, key, Expected::INTEGER);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const std::string text = value.get<std::string>();
  std::int64_t number = 0;
  // The whole text has to be consumed: "42" gives 42, while "42x" stops early, and "+42", " 42" or
  // a number beyond 64 bits gives an error; all of these are refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) {
    fail(checked, fmt::format("Field '{}' is not of the expected type int. Value: {}.", key, value.dump()));
  }
  return number;
}

// Serves the optional fields: a missing key, null and an empty object all mean that nothing was
// given, while a non-empty value of the wrong type still reaches `required` and fails there.
bool present_and_non_empty(const nlohmann::json& checked, std::string_view key) {
  const auto found = checked.find(key);
  return found != checked.end() && !is_empty_value(*found);
}

}  // namespace

QuarnSyncabilityRule all_items_syncable_quarn_rule() {
  return [](std::string_view, ItemType) {
    return ItemSyncability::initialize_with_reason(SyncabilityValue(ItemSyncability::SYNCABLE));
  };
}

QuarnSyncabilityRule quarn_syncability_rule() {
  return [](std::string_view name, ItemType item_type) { return syncability_of_quarn_item(name, item_type); };
}

// `root_raw_id_` is read from the member, since the parameter has been moved from by then. This
// relies on `root_native_id_` being declared first in the class, as members are initialised in
// declaration order.
QuarnNativeStateBuilder::QuarnNativeStateBuilder(QuarnNativeID root_native_id, QuarnSyncabilityRule syncability_rule)
    : root_native_id_(std::move(root_native_id)),
      root_raw_id_(root_native_id_.quarn_id),
      syncability_rule_(std::move(syncability_rule)) {}

std::shared_ptr<const QuarnNativeState> QuarnNativeStateBuilder::root_native_state() const {
  return QuarnNativeState::make({.native_id = root_native_id_,
                                 .item_type = ItemType::FOLDER,
                                 .parent_native_id = std::nullopt,
                                 .name = "",
                                 .size = 0,
                                 .is_deleted = false,
                                 .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                 .checksum = std::string(),
                                 .owner_id = std::string("0"),
                                 .lock_state = std::nullopt});
}

std::shared_ptr<const QuarnNativeState> QuarnNativeStateBuilder::native_state(
    const QuarnNativeID& native_id, const std::optional<QuarnNativeID>& parent_native_id) const {
  quarn_assert(native_id == root_native_id_, "only getting root_native_id is supported");
  QuarnNativeStateFields fields = root_native_state()->fields();
  fields.parent_native_id = parent_native_id;
  return QuarnNativeState::make(fields);
}

bool QuarnNativeStateBuilder::item_is_deleted(const nlohmann::json& quarn_item,
                                              const std::optional<QuarnItemEventFacts>& quarn_item_olvec_event) const {
  // The event's own answer wins, and `item_status` is then neither read nor checked. Without an
  // event, a missing status means a live item and an unknown one is refused.
  if (quarn_item_olvec_event) return quarn_item_olvec_event->item_is_removed_for_user;
  const auto status = quarn_item.find("item_status");
  if (status == quarn_item.end()) return false;
  if (!status->is_string() || !enum_contains<QuarnItemStatus>(status->get<std::string>())) {
    fail(quarn_item, fmt::format("Field 'item_status' is invalid: Value: {}.",
                                 status->is_string() ? status->get<std::string>() : status->dump()));
  }
  return QuarnItemStatus::is_deleted(status->get<std::string>());
}

bool Gen4QuarnNativeStateBuilder::item_is_deleted(const nlohmann::json& quarn_item,
                                                  const std::optional<QuarnItemEventFacts>& quarn_item_olvec_event) const {
  const auto synced = quarn_item.find("synced");
  // Only a boolean false decides here; a missing, true or non-boolean `synced` leaves the answer
  // to the base class. Because it is tested first, it also outweighs an event that says the item
  // is still there.
  if (synced != quarn_item.end() && synced->is_boolean() && !synced->get<bool>()) return true;
  return QuarnNativeStateBuilder::item_is_deleted(quarn_item, quarn_item_olvec_event);
}

std::pair<std::shared_ptr<const QuarnNativeState>, std::int64_t> QuarnNativeStateBuilder::build_native_state_from_quarn_item(
    const nlohmann::json& quarn_item, const std::optional<QuarnItemEventFacts>& quarn_item_olvec_event) const {
  if (!quarn_item.is_object()) fail(quarn_item, "Required field 'id' was not found.");
  QuarnNativeStateFields fields;
  // 1. Deletion.
  const bool is_deleted = item_is_deleted(quarn_item, quarn_item_olvec_event);
  fields.is_deleted = is_deleted;
  // 2. Id.
  const std::string id = required_text(quarn_item, "id");
  // The root is the client's own fixed state: an item the service sends for it (renamed, moved,
  // trashed) is refused, never applied.
  if (id == root_raw_id_) fail(quarn_item, fmt::format("The root folder {} cannot be changed by the service.", id));
  // 3. Parent.
  if (present_and_non_empty(quarn_item, "parent")) {
    const nlohmann::json& parent = required(quarn_item, "parent", Expected::DICT);
    const std::string parent_id = required_text(parent, "id");
    if (parent_id == id) fail(quarn_item, fmt::format("Item {} is its own parent.", id));
    fields.parent_native_id = QuarnNativeID(parent_id, ItemType::FOLDER);
  } else if (!is_deleted) {
    // A deleted item without a parent does not come here: it is accepted silently and has no
    // parent.
    if (quarn_item_olvec_event) {
      QLOG_ERROR("a non-root, non-deleted item {} does not have a parent in {:>} event", id,
                 quarn_item_olvec_event->event_type);
    } else {
      QLOG_ERROR("a non-root, non-deleted item {} does not have a parent", id);
    }
    fields.parent_native_id = QuarnNativeID("-1", ItemType::FOLDER);
  }
  // 4. Type.
  const std::string type = required_text(quarn_item, "type");
  ItemType item_type = ItemType::FILE;
  if (type == "folder") {
    item_type = ItemType::FOLDER;
  } else if (type == "file") {
    item_type = ItemType::FILE;
  } else if (type == "web_link") {
    // The type is read after the id and the parent, so a web link with a bad id fails as an
    // ordinary unusable item. The separate exception type lets a caller tell web links apart.
    throw WebLinkItemError(quarn_item);
  } else {
    throw QuarnAPIFailure(quarn_item, fmt::format("Field 'type' is invalid: Value: {}.", type));
  }
  fields.item_type = item_type;
  fields.native_id = QuarnNativeID(id, item_type);
  // 5. File content and lock.
  if (item_type == ItemType::FILE) {
    const auto sha1 = quarn_item.find("sha1");
    // The key must exist, but its value may be null or empty: that only logs a warning and leaves
    // the checksum to step 9.
    if (sha1 == quarn_item.end()) fail(quarn_item, "Required field 'sha1' was not found.");
    if (is_empty_value(*sha1)) {
      QLOG_WARNING("Received file with no checksum: quarn_item [{}]", quarn_item.dump());
    } else if (sha1->is_string()) {
      fields.checksum = sha1->get<std::string>();
    } else {
      fail(quarn_item, fmt::format("Field 'sha1' is not of the expected type str. Value: {}.", sha1->dump()));
    }
    fields.size = required_integer(quarn_item, "size");
    // A null or empty lock means unlocked, but a lock with content must name its id and its
    // creator, or the whole item is refused.
    if (present_and_non_empty(quarn_item, "lock")) {
      const nlohmann::json& lock = required(quarn_item, "lock", Expected::DICT);
      const std::string lock_id = required_text(lock, "id");
      const nlohmann::json& created_by = required(lock, "created_by", Expected::DICT);
      fields.lock_state = LockState{lock_id, required_text(created_by, "id")};
    }
  }
  // 6. Name and syncability.
  fields.name = required_text(quarn_item, "name");
  fields.syncability = syncability_rule_(fields.name, item_type);
  // 7. Sequence id.
  const std::int64_t sequence_id = required_integer(quarn_item, "sequence_id");
  // 8. Owner.
  if (present_and_non_empty(quarn_item, "owned_by")) {
    fields.owner_id = required_text(required(quarn_item, "owned_by", Expected::DICT), "id");
  }
  // 9. A file without a checksum gets one that changes with every edit on the service.
  if (item_type == ItemType::FILE && (!fields.checksum || fields.checksum->empty())) {
    // With sequence ids 12 and then 13, a file of unchanged size goes from "SEQ12" to "SEQ13", so
    // its content identity still changes.
    fields.checksum = build_pseudo_sha1_from_sequence_id(sequence_id);
    record_app_metric(AppMetric{.metric_type = "OLVEC_MISSING_SHA1", .module = "quarn_native_state_builder"});
  }
  return {QuarnNativeState::make(fields), sequence_id};
}

std::shared_ptr<const QuarnNativeState> QuarnNativeStateBuilder::build_native_state_from_lock_item(
    const nlohmann::json& lock_item, std::string_view lock_event_type) const {
  // A destroy event may lack the creator with just a warning, or the file without one. For other
  // lock events a missing creator is refused and an empty file only warns.
  const bool is_destroy = lock_event_type == QuarnOlvecLockEventType::LOCK_DESTROY;
  const std::string lock_id = required_text(lock_item, "id");
  std::optional<std::string> owner;
  const auto created_by = lock_item.find("created_by");
  // An empty object counts as given, so its missing id fails even for a destroy event.
  if (created_by != lock_item.end() && created_by->is_object()) {
    owner = required_text(*created_by, "id");
  } else {
    const std::string value =
        created_by == lock_item.end() || created_by->is_null() ? std::string("None") : created_by->dump();
    if (!is_destroy) {
      throw QuarnAPIFailure(lock_item, fmt::format("Required created_by information is {} in Lock event!", value));
    }
    QLOG_WARNING("created_by information is {} in Destroy Lock event", value);
  }
  const auto file = lock_item.find("file");
  // The `file` key is required for every event type. Its value may be null or empty; the state
  // then has no native id, and `quarn_native_id` on it throws.
  if (file == lock_item.end()) fail(lock_item, "Required field 'file' was not found.");
  QuarnNativeStateFields fields;
  if (!is_empty_value(*file)) {
    fields.native_id = QuarnNativeID(required_text(*file, "id"), NativeItemType::FILE);
  } else if (!is_destroy) {
    QLOG_WARNING("Native_id missing from Lock event");
  }
  fields.lock_state = LockState{lock_id, owner};
  return QuarnNativeState::make(fields);
}

std::string QuarnNativeStateBuilder::build_pseudo_sha1_from_sequence_id(std::int64_t sequence_id) {
  return "SEQ" + std::to_string(sequence_id);
}

bool QuarnNativeStateBuilder::is_pseudo_sha1_from_sequence_id(const std::optional<std::string>& sha1) {
  // The prefix alone decides. A SHA-1 written in hexadecimal cannot contain S or Q, so it is not
  // mistaken for a pseudo checksum; an absent checksum gives false.
  return sha1.has_value() && sha1->starts_with("SEQ");
}

}  // namespace quarn
