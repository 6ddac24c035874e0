// Item states: the immutable record of one item on one side, as the last-sync item store keeps it
// and as every sync event carries it.
//
// `ItemState` is the side-neutral face; `LocalItemState` and `QuarnItemState` are the two sides,
// both built on `ItemStateOf`, which holds the side's field record and gives field access by name,
// copying with changes, construction and equality once for both. Every field may be empty; `name`
// may also be `NotChanged` (records built for a move that keeps the name), and equality treats a
// `NotChanged` name as equal to any name. A syncability equal to SYNCABLE is stored as empty.
// Fields are in a fixed order (text form, persistence):
//   item_id, item_type, parent_item_id, name, size, is_deleted, internal_syncability, checksum,
//   then content_created_at, content_updated_at, native_id (local) or owner_id, lock_state (cloud).
// The rows they persist to are mapped in sync/core/item_state_rows.h; this value type knows no
// database. States are built once and shared as `std::shared_ptr<const ItemState>`; changes make
// copies. Any thread may read a state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sync/core/item_state_field.h"
#include "sync/core/item_syncability.h"
#include "sync/core/lock_state.h"
#include "util/item_type.h"
#include "util/native_id.h"

namespace quarn {

class SyncEventUpdatedFields;

// Field changes by name, in order; an empty slot clears the field.
using FieldChanges = std::vector<std::pair<std::string_view, FieldSlot>>;

class ItemState {
 public:
  virtual ~ItemState() = default;

  virtual std::string_view class_name() const = 0;

  virtual std::optional<ItemID> item_id() const = 0;
  virtual std::optional<ItemType> item_type() const = 0;
  virtual std::optional<ItemID> parent_item_id() const = 0;
  virtual const TriState<std::string>& name() const = 0;
  virtual std::optional<std::int64_t> size() const = 0;
  virtual std::optional<bool> is_deleted() const = 0;
  virtual const std::optional<SyncabilityValue>& internal_syncability() const = 0;
  virtual const std::optional<std::string>& checksum() const = 0;

  // `internal_syncability`, or SYNCABLE when empty.
  SyncabilityValue syncability() const;
  // (parent_item_id, name).
  std::pair<std::optional<ItemID>, TriState<std::string>> location() const;

  // Access by field name (`ItemStateField` values). A name that is not a field of this class
  // raises `AttributeError`.
  virtual std::span<const std::string_view> field_names() const = 0;
  bool has_field(std::string_view field_name) const;
  virtual FieldSlot get_field(std::string_view field_name) const = 0;
  // The fields that are not empty, in field order.
  std::vector<std::pair<std::string_view, FieldSlot>> get_defined_fields() const;

  // A copy with the given fields changed; a value of the wrong kind raises `TypeError`.
  virtual std::shared_ptr<const ItemState> copy_with_field_changes(const FieldChanges& changes) const = 0;
  // A copy in which every field that is not empty in `other` takes `other`'s value.
  std::shared_ptr<const ItemState> copy_with_changes_from_item_state(const ItemState& other) const;
  // A copy in which every field of the record whose value is not `NotChanged` takes the record's
  // value, empty values included.
  std::shared_ptr<const ItemState> copy_with_changes_from_updated_fields(const SyncEventUpdatedFields& updated) const;

  // False when this item id or the other's parent item id is empty; else whether they are equal.
  bool is_parent_of(const ItemState& other) const;
  // Asserts that `other` is given and has an item id; whether the item ids are equal.
  bool is_same_item(const ItemState* other) const;
  virtual bool is_valid_item_id(const ItemID& item_id) const;

  // The side's updated-field record for the event type, built from this state.
  virtual std::unique_ptr<SyncEventUpdatedFields> get_sync_event_updated_fields(
      std::string_view sync_event_type) const = 0;
  // Field changes that make the content look changed to any later scan.
  virtual FieldChanges generate_fake_content_fields() const = 0;

  // Same class and equal fields (a `NotChanged` name equals any name).
  bool operator==(const ItemState& other) const { return equals(other); }
  // The hash of the item id.
  std::size_t hash() const;
  // "LocalItemState, item_id: 5, item_type: 0, ...".
  std::string to_string() const;

 protected:
  ItemState() = default;
  ItemState(const ItemState&) = default;
  ItemState& operator=(const ItemState&) = default;

  virtual bool equals(const ItemState& other) const = 0;
  [[noreturn]] void raise_unknown_field(std::string_view field_name) const;
};

namespace item_state_detail {

// A syncability equal to SYNCABLE (with or without a reason) is kept as empty.
void normalise_syncability(std::optional<SyncabilityValue>& syncability);

template <typename Id>
std::optional<ItemID> as_item_id(const std::optional<Id>& id) {
  return id ? std::optional<ItemID>(*id) : std::nullopt;
}

// Field equality: a `NotChanged` name equals any name; every other field compares its value.
inline bool field_equal(const TriState<std::string>& a, const TriState<std::string>& b) {
  return a.is_not_changed() || b.is_not_changed() || a == b;
}
template <typename T>
bool field_equal(const T& a, const T& b) {
  return a == b;
}

}  // namespace item_state_detail

// The mechanics both sides share. `Derived` is the side's final class, with its `kClassName`;
// `Fields` is its field record: an aggregate with the members `item_id`, `item_type`,
// `parent_item_id`, `name`, `size`, `is_deleted`, `internal_syncability` and `checksum` (item ids
// of the side), its field names in field order (`kFieldNames`) and `tie(fields)`, the members in
// that same order.
template <typename Derived, typename Fields>
class ItemStateOf : public ItemState {
 public:
  explicit ItemStateOf(Fields fields = {}) : fields_(std::move(fields)) {
    static_assert(std::tuple_size_v<decltype(Fields::tie(std::declval<Fields&>()))> == Fields::kFieldNames.size(),
                  "every field has one name");
    item_state_detail::normalise_syncability(fields_.internal_syncability);
  }
  static std::shared_ptr<const Derived> make(Fields fields) { return std::make_shared<const Derived>(std::move(fields)); }

  const Fields& fields() const { return fields_; }
  // A copy after `change(fields&)` has set the changed fields.
  template <typename Change>
  Derived copy_with_changes(Change&& change) const {
    Fields changed = fields_;
    change(changed);
    return Derived(std::move(changed));
  }

  std::string_view class_name() const override { return Derived::kClassName; }
  std::optional<ItemID> item_id() const override { return item_state_detail::as_item_id(fields_.item_id); }
  std::optional<ItemType> item_type() const override { return fields_.item_type; }
  std::optional<ItemID> parent_item_id() const override {
    return item_state_detail::as_item_id(fields_.parent_item_id);
  }
  const TriState<std::string>& name() const override { return fields_.name; }
  std::optional<std::int64_t> size() const override { return fields_.size; }
  std::optional<bool> is_deleted() const override { return fields_.is_deleted; }
  const std::optional<SyncabilityValue>& internal_syncability() const override { return fields_.internal_syncability; }
  const std::optional<std::string>& checksum() const override { return fields_.checksum; }

  std::span<const std::string_view> field_names() const override { return Fields::kFieldNames; }

  FieldSlot get_field(std::string_view field_name) const override {
    FieldSlot slot;
    if (!visit_field(fields_, field_name, [&](const auto& member) { slot = to_field_slot(member); })) {
      raise_unknown_field(field_name);
    }
    return slot;
  }

  std::shared_ptr<const ItemState> copy_with_field_changes(const FieldChanges& changes) const override {
    Fields changed = fields_;
    for (const auto& [name, value] : changes) {
      if (!visit_field(changed, name, [&](auto& member) { assign_field(name, member, value); })) {
        raise_unknown_field(name);
      }
    }
    return make(std::move(changed));
  }

 protected:
  bool equals(const ItemState& other) const override {
    const auto* same = dynamic_cast<const Derived*>(&other);
    return same != nullptr && std::apply(
                                  [&](const auto&... mine) {
                                    return std::apply(
                                        [&](const auto&... theirs) {
                                          return (item_state_detail::field_equal(mine, theirs) && ...);
                                        },
                                        Fields::tie(same->fields_));
                                  },
                                  Fields::tie(fields_));
  }

  Fields fields_;

 private:
  // Calls fn(member) for the member named `field_name`; false when there is none.
  template <typename Record, typename Fn>
  static bool visit_field(Record& fields, std::string_view field_name, Fn&& fn) {
    bool found = false;
    std::size_t index = 0;
    auto visit_one = [&](auto& member) {
      if (!found && Fields::kFieldNames[index] == field_name) {
        fn(member);
        found = true;
      }
      ++index;
    };
    std::apply([&](auto&... members) { (visit_one(members), ...); }, Fields::tie(fields));
    return found;
  }
};

struct LocalItemStateFields {
  std::optional<LocalItemID> item_id;
  std::optional<ItemType> item_type;
  std::optional<LocalItemID> parent_item_id;
  TriState<std::string> name;
  std::optional<std::int64_t> content_created_at;
  std::optional<std::int64_t> content_updated_at;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> internal_syncability;
  std::optional<LocalNativeID> native_id;
  std::optional<std::string> checksum;

  using F = ItemStateField;
  static constexpr std::array<std::string_view, 11> kFieldNames{
      F::ITEM_ID, F::ITEM_TYPE, F::PARENT_ITEM_ID, F::NAME, F::SIZE, F::IS_DELETED, F::INTERNAL_SYNCABILITY,
      F::CHECKSUM, F::CONTENT_CREATED_AT, F::CONTENT_UPDATED_AT, F::NATIVE_ID};
  template <typename Self>
  static auto tie(Self& f) {
    return std::tie(f.item_id, f.item_type, f.parent_item_id, f.name, f.size, f.is_deleted, f.internal_syncability,
                    f.checksum, f.content_created_at, f.content_updated_at, f.native_id);
  }
};

class LocalItemState final : public ItemStateOf<LocalItemState, LocalItemStateFields> {
 public:
  using Fields = LocalItemStateFields;
  static constexpr std::string_view kClassName = "LocalItemState";

  using ItemStateOf::ItemStateOf;

  const std::optional<LocalItemID>& local_id() const { return fields_.item_id; }
  const std::optional<std::int64_t>& content_created_at() const { return fields_.content_created_at; }
  const std::optional<std::int64_t>& content_updated_at() const { return fields_.content_updated_at; }
  const std::optional<LocalNativeID>& native_id() const { return fields_.native_id; }

  bool is_valid_item_id(const ItemID& item_id) const override;
  std::unique_ptr<SyncEventUpdatedFields> get_sync_event_updated_fields(std::string_view sync_event_type) const override;
  FieldChanges generate_fake_content_fields() const override;
};

struct QuarnItemStateFields {
  std::optional<QuarnItemID> item_id;
  std::optional<ItemType> item_type;
  std::optional<QuarnItemID> parent_item_id;
  TriState<std::string> name;
  std::optional<std::string> owner_id;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> internal_syncability;
  std::optional<LockState> lock_state;

  using F = ItemStateField;
  static constexpr std::array<std::string_view, 10> kFieldNames{
      F::ITEM_ID, F::ITEM_TYPE, F::PARENT_ITEM_ID, F::NAME, F::SIZE, F::IS_DELETED, F::INTERNAL_SYNCABILITY,
      F::CHECKSUM, F::OWNER_ID, F::LOCK_STATE};
  template <typename Self>
  static auto tie(Self& f) {
    return std::tie(f.item_id, f.item_type, f.parent_item_id, f.name, f.size, f.is_deleted, f.internal_syncability,
                    f.checksum, f.owner_id, f.lock_state);
  }
};

class QuarnItemState final : public ItemStateOf<QuarnItemState, QuarnItemStateFields> {
 public:
  using Fields = QuarnItemStateFields;
  static constexpr std::string_view kClassName = "QuarnItemState";

  using ItemStateOf::ItemStateOf;

  const std::optional<std::string>& owner_id() const { return fields_.owner_id; }
  const std::optional<LockState>& lock_state() const { return fields_.lock_state; }
  // Element 0 of the item id; the native id is the item id itself.
  std::optional<std::string> quarn_id() const;
  const std::optional<QuarnNativeID>& native_id() const { return fields_.item_id; }

  // Asserts that no field is empty: "{} fields are not populated for {} {}". An empty syncability
  // (SYNCABLE) and an empty lock state (no lock) are values, not gaps.
  void quarn_assert_all_fields_are_populated(std::string_view message = {}) const;
  // Asserts that owner_id is set and not empty.
  void validate_owner_id() const;

  bool is_valid_item_id(const ItemID& item_id) const override;
  std::unique_ptr<SyncEventUpdatedFields> get_sync_event_updated_fields(std::string_view sync_event_type) const override;
  FieldChanges generate_fake_content_fields() const override;
};

// The native id of a local or cloud item state; none when it has none (or is of another class).
std::optional<NativeID> native_id_of(const ItemState& state);

}  // namespace quarn

template <typename T>
  requires std::is_base_of_v<quarn::ItemState, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& state, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(state.to_string(), ctx);
  }
};
