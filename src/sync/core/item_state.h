// Item states: the immutable record of one item on one side, as the last-sync item store keeps it
// and as every sync event carries it.
//
// `ItemState` is the side-neutral face; `LocalItemState` and `QuarnItemState` are the two sides.
// Every field may be empty; `name` may also be `NotChanged` (records built for a move that keeps
// the name), and equality treats a `NotChanged` name as equal to any name. A syncability equal to
// SYNCABLE is stored as empty. Fields are in a fixed order (text form, persistence):
//   item_id, item_type, parent_item_id, name, size, is_deleted, internal_syncability, checksum,
//   then content_created_at, content_updated_at, native_id (local) or owner_id, lock_state (cloud).
// States are built once and shared as `std::shared_ptr<const ItemState>`; changes make copies.
// Any thread may read a state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_model/db_model.h"
#include "sync/core/item_state_field.h"
#include "sync/core/item_syncability.h"
#include "sync/core/lock_state.h"
#include "sync/core/native_id.h"

namespace quarn {

class SyncEventUpdatedFields;

// Field changes by name, in order; an empty slot clears the field.
using FieldChanges = std::vector<std::pair<std::string_view, FieldSlot>>;

class ItemState {
 public:
  virtual ~ItemState() = default;

  virtual std::string_view class_name() const = 0;

  virtual std::optional<ItemID> item_id() const = 0;
  virtual std::optional<int> item_type() const = 0;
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

  // A copy with the given fields changed.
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

  // Persistence to the side's last-sync table.
  virtual const DBModelClass& get_model_class_for_persisting_to_the_db() const = 0;
  std::vector<std::string> get_primary_keys() const;
  // Every column of the row class, from the field of the same name (empty when there is none).
  virtual DBFields get_fields_to_persist() const;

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
  bool base_fields_equal(const ItemState& other) const;
  [[noreturn]] void raise_unknown_field(std::string_view field_name) const;
};

// The "primary keys" of a row class: its declared primary-key columns.
std::vector<std::string> primary_keys_of(const DBModelClass& model_class);

struct LocalItemStateFields {
  std::optional<LocalItemID> item_id;
  std::optional<int> item_type;
  std::optional<LocalItemID> parent_item_id;
  TriState<std::string> name;
  std::optional<std::int64_t> content_created_at;
  std::optional<std::int64_t> content_updated_at;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> internal_syncability;
  std::optional<LocalNativeID> native_id;
  std::optional<std::string> checksum;
};

class LocalItemState final : public ItemState {
 public:
  using Fields = LocalItemStateFields;

  explicit LocalItemState(Fields fields = {});
  static std::shared_ptr<const LocalItemState> make(Fields fields) {
    return std::make_shared<const LocalItemState>(std::move(fields));
  }

  const Fields& fields() const { return fields_; }
  // A copy after `change(fields&)` has set the changed fields.
  template <typename Change>
  LocalItemState copy_with_changes(Change&& change) const {
    Fields changed = fields_;
    change(changed);
    return LocalItemState(std::move(changed));
  }

  std::string_view class_name() const override { return "LocalItemState"; }
  std::optional<ItemID> item_id() const override;
  std::optional<int> item_type() const override { return fields_.item_type; }
  std::optional<ItemID> parent_item_id() const override;
  const TriState<std::string>& name() const override { return fields_.name; }
  std::optional<std::int64_t> size() const override { return fields_.size; }
  std::optional<bool> is_deleted() const override { return fields_.is_deleted; }
  const std::optional<SyncabilityValue>& internal_syncability() const override { return fields_.internal_syncability; }
  const std::optional<std::string>& checksum() const override { return fields_.checksum; }

  const std::optional<LocalItemID>& local_id() const { return fields_.item_id; }
  const std::optional<std::int64_t>& content_created_at() const { return fields_.content_created_at; }
  const std::optional<std::int64_t>& content_updated_at() const { return fields_.content_updated_at; }
  const std::optional<LocalNativeID>& native_id() const { return fields_.native_id; }

  std::span<const std::string_view> field_names() const override;
  FieldSlot get_field(std::string_view field_name) const override;
  std::shared_ptr<const ItemState> copy_with_field_changes(const FieldChanges& changes) const override;
  bool is_valid_item_id(const ItemID& item_id) const override;

  static const DBModelClass& model_class();
  const DBModelClass& get_model_class_for_persisting_to_the_db() const override { return model_class(); }
  DBFields get_fields_to_persist() const override;
  std::unique_ptr<SyncEventUpdatedFields> get_sync_event_updated_fields(std::string_view sync_event_type) const override;
  FieldChanges generate_fake_content_fields() const override;

 private:
  bool equals(const ItemState& other) const override;

  Fields fields_;
};

struct QuarnItemStateFields {
  std::optional<QuarnItemID> item_id;
  std::optional<int> item_type;
  std::optional<QuarnItemID> parent_item_id;
  TriState<std::string> name;
  std::optional<std::string> owner_id;
  std::optional<std::string> checksum;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> internal_syncability;
  std::optional<LockState> lock_state;
};

class QuarnItemState final : public ItemState {
 public:
  using Fields = QuarnItemStateFields;

  explicit QuarnItemState(Fields fields = {});
  static std::shared_ptr<const QuarnItemState> make(Fields fields) {
    return std::make_shared<const QuarnItemState>(std::move(fields));
  }

  const Fields& fields() const { return fields_; }
  template <typename Change>
  QuarnItemState copy_with_changes(Change&& change) const {
    Fields changed = fields_;
    change(changed);
    return QuarnItemState(std::move(changed));
  }

  std::string_view class_name() const override { return "QuarnItemState"; }
  std::optional<ItemID> item_id() const override;
  std::optional<int> item_type() const override { return fields_.item_type; }
  std::optional<ItemID> parent_item_id() const override;
  const TriState<std::string>& name() const override { return fields_.name; }
  std::optional<std::int64_t> size() const override { return fields_.size; }
  std::optional<bool> is_deleted() const override { return fields_.is_deleted; }
  const std::optional<SyncabilityValue>& internal_syncability() const override { return fields_.internal_syncability; }
  const std::optional<std::string>& checksum() const override { return fields_.checksum; }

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

  std::span<const std::string_view> field_names() const override;
  FieldSlot get_field(std::string_view field_name) const override;
  std::shared_ptr<const ItemState> copy_with_field_changes(const FieldChanges& changes) const override;
  bool is_valid_item_id(const ItemID& item_id) const override;

  static const DBModelClass& model_class();
  const DBModelClass& get_model_class_for_persisting_to_the_db() const override { return model_class(); }
  DBFields get_fields_to_persist() const override;
  std::unique_ptr<SyncEventUpdatedFields> get_sync_event_updated_fields(std::string_view sync_event_type) const override;
  FieldChanges generate_fake_content_fields() const override;

 private:
  bool equals(const ItemState& other) const override;

  Fields fields_;
};

}  // namespace quarn

template <typename T>
  requires std::is_base_of_v<quarn::ItemState, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& state, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(state.to_string(), ctx);
  }
};
