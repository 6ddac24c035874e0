// The face of a native state that the engine core and change detection use: what one side (the
// local disk, the drive, the service) knows of one item at one moment.
//
// `NativeState` holds the fields every side has (item type, name, size, deleted flag,
// syncability, checksum) and declares what each side's record answers (its native ids, its content
// identity, its location rule, its item state). The side records, `LocalNativeState` and
// `QuarnNativeState`, and their builders live with the adapters (sync/adapter); the shadows
// (sync/core/fs_shadow, sync/monitor/logical_item_shadow) keep them through this face.
//
// A shadow holds one state per tracked item, so states are small: native ids are kept by each side
// in packed form and handed out by value, texts shared by many items (syncability reasons, owners)
// are interned, and a SHA-1 checksum is kept as its 20 bytes. States are built once and shared as
// `std::shared_ptr<const NativeState>`; `copy_with_changes` makes a new one. Values; any thread may
// read a state.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/os_fs_ext/file_info.h"
#include "sync/core/item_state_field.h"
#include "sync/core/item_syncability.h"
#include "sync/core/lock_state.h"
#include "util/item_type.h"
#include "util/native_id.h"

namespace quarn {

class FSShadow;
class ItemState;

// The hash the shadows index native ids by; the same for an id and for a state that carries it.
std::size_t native_id_hash(const LocalNativeID& id) noexcept;
std::size_t native_id_hash(std::string_view quarn_id, int native_item_type) noexcept;
std::size_t native_id_hash(const NativeID& id) noexcept;

// A text kept once for the whole process (syncability reasons, owner ids: few distinct values met
// by many items). Never freed. Any thread.
class InternedText {
 public:
  InternedText() = default;
  explicit InternedText(std::string_view text);
  bool has_value() const { return text_ != nullptr; }
  const std::string& value() const { return *text_; }
  std::optional<std::string> optional() const { return text_ ? std::optional<std::string>(*text_) : std::nullopt; }
  friend bool operator==(InternedText a, InternedText b) { return a.text_ == b.text_; }

 private:
  const std::string* text_ = nullptr;
};

// A checksum: none, a SHA-1 hex text (kept as its 20 bytes, given back in lower case) or any other
// text (kept on the heap). Copies are deep.
class CompactChecksum {
 public:
  CompactChecksum() = default;
  explicit CompactChecksum(const std::optional<std::string>& text);
  CompactChecksum(const CompactChecksum& other);
  CompactChecksum& operator=(const CompactChecksum& other);
  ~CompactChecksum();

  bool has_value() const { return kind_ != Kind::NONE; }
  std::optional<std::string> value() const;
  bool operator==(const CompactChecksum& other) const;

 private:
  enum class Kind : std::uint8_t { NONE, SHA1, TEXT };
  void reset();
  char* text() const;
  void set_text(char* text);
  // The 20 bytes of a SHA-1, or the pointer to an owned NUL-terminated text; byte-aligned, so that
  // a state packs it beside its small fields.
  std::array<std::uint8_t, 20> bytes_{};
  Kind kind_ = Kind::NONE;
  bool upper_case_ = false;
};

// Field changes for `copy_with_changes`: each field is `NotChanged` unless given, given empty to
// clear it, or given a value. A field the state's class does not have raises `AttributeError`.
struct NativeStateChanges {
  TriState<NativeID> native_id = NotChanged;
  TriState<ItemType> item_type = NotChanged;
  TriState<NativeID> parent_native_id = NotChanged;
  TriState<std::string> name = NotChanged;
  TriState<std::int64_t> size = NotChanged;
  TriState<bool> is_deleted = NotChanged;
  TriState<SyncabilityValue> syncability = NotChanged;
  TriState<std::string> checksum = NotChanged;
  // The cloud side's fields.
  TriState<std::string> owner_id = NotChanged;
  TriState<LockState> lock_state = NotChanged;
  // The local side's fields.
  TriState<std::int64_t> content_created_at = NotChanged;
  TriState<std::int64_t> content_updated_at = NotChanged;
  TriState<FSItemAttributes> attributes = NotChanged;
  TriState<std::string> package_folder_transition = NotChanged;
};

// The fields every side has, as given to a constructor.
struct NativeStateCommonFields {
  std::optional<ItemType> item_type;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> syncability;
  std::optional<std::string> checksum;
};

class NativeState {
 public:
  virtual ~NativeState() = default;

  virtual std::string_view class_name() const = 0;

  // The item's native id; a state without one (a lock report of an unknown file) raises
  // `ValueError`.
  virtual NativeID native_id() const = 0;
  virtual bool has_native_id() const = 0;
  virtual std::optional<NativeID> parent_native_id() const = 0;
  virtual bool has_parent_native_id() const = 0;
  // `native_id_hash` of the ids, and comparisons with a given id, without building the ids.
  virtual std::size_t native_id_hash() const = 0;
  virtual std::size_t parent_native_id_hash() const = 0;
  virtual bool native_id_is(const NativeID& id) const = 0;
  virtual bool parent_native_id_is(const NativeID& id) const = 0;
  virtual bool same_native_id_as(const NativeState& other) const = 0;
  // Whether `parent` (a state) carries this state's parent native id.
  virtual bool is_child_of(const NativeState& parent) const = 0;

  std::optional<ItemType> item_type() const;
  bool is_file() const { return item_type_ == 0; }
  bool is_folder() const { return item_type_ == 1; }
  const std::string& name() const { return name_; }
  std::optional<std::int64_t> size() const;
  std::optional<bool> is_deleted() const;
  bool deleted() const { return is_deleted_ == 1; }
  // None only for a state built without one (a lock report).
  std::optional<SyncabilityValue> syncability() const;
  std::optional<std::string> checksum() const { return checksum_.value(); }

  // A `PackageFolderTransition` value; only local states carry one.
  virtual std::optional<std::string> package_folder_transition() const { return std::nullopt; }

  // No parent and not deleted.
  bool is_root() const { return !has_parent_native_id() && !deleted(); }
  virtual bool is_package() const { return false; }

  // The fields that identify a file's content, by name; anything but a FILE raises `ValueError`
  // "Only ItemType.FILE can ask for content_info".
  virtual NativeStateChanges content_info() const = 0;
  bool has_same_content(const NativeState& other) const;
  virtual bool has_same_lock_state(const NativeState&) const { return true; }
  // The lock on the item; only cloud files carry one.
  virtual std::optional<LockState> lock_state() const { return std::nullopt; }
  // Whether the item holds its (parent, name) location, so that no second item may hold it: not
  // deleted.
  virtual bool occupies_location(const FSShadow& fs_shadow) const;

  virtual std::shared_ptr<const NativeState> copy_with_changes(const NativeStateChanges& changes) const = 0;
  std::shared_ptr<const NativeState> copy_with_content_info(const NativeState& other) const;
  std::shared_ptr<const NativeState> copy_with_temporary_name() const;

  // The matching item state of the last-sync item store; ids the side cannot take raise
  // `ValueError`.
  virtual std::shared_ptr<const ItemState> to_item_state(const std::optional<ItemID>& item_id,
                                                         const std::optional<ItemID>& parent_item_id) const = 0;

  // Every field equal, same class. A state never equals none.
  bool operator==(const NativeState& other) const { return equals(other); }
  // "<LocalNativeState native_id: (7, 0, 12); parent_native_id: (2, 1); name: a; item_type: 0; ...>".
  std::string to_string() const;

 protected:
  explicit NativeState(const NativeStateCommonFields& fields);
  NativeState(const NativeState&) = default;
  NativeState& operator=(const NativeState&) = delete;

  NativeStateCommonFields common_fields() const;
  // The common fields with the given changes applied.
  NativeStateCommonFields changed_common_fields(const NativeStateChanges& changes) const;
  // Sets the common fields of a side's field record from this state.
  template <typename Fields>
  void fill_common_fields(Fields& fields) const {
    fields.item_type = item_type();
    fields.name = name_;
    fields.size = size();
    fields.is_deleted = is_deleted();
    fields.syncability = syncability();
    fields.checksum = checksum();
  }
  // Applies the changes of the common fields and of both native ids (ids of the side `Id`, else
  // `TypeError`) to a side's field record.
  template <typename Id, typename Fields>
  void apply_common_changes(Fields& fields, const NativeStateChanges& changes) const {
    const NativeStateCommonFields common = changed_common_fields(changes);
    fields.item_type = common.item_type;
    fields.name = common.name;
    fields.size = common.size;
    fields.is_deleted = common.is_deleted;
    fields.syncability = common.syncability;
    fields.checksum = common.checksum;
    if (!changes.native_id.is_not_changed()) fields.native_id = side_id<Id>(changes.native_id, "native_id");
    if (!changes.parent_native_id.is_not_changed()) {
      fields.parent_native_id = side_id<Id>(changes.parent_native_id, "parent_native_id");
    }
  }
  template <typename Id>
  std::optional<Id> side_id(const TriState<NativeID>& change, std::string_view field) const {
    if (!change.has_value()) return std::nullopt;
    const Id* id = std::get_if<Id>(&change.value());
    if (id == nullptr) raise_foreign_native_id(field);
    return *id;
  }
  [[noreturn]] void raise_foreign_native_id(std::string_view field) const;
  bool common_fields_equal(const NativeState& other) const;
  virtual bool equals(const NativeState& other) const = 0;
  // "; "-joined "{}: {}" pairs of the side's own fields, after the common ones.
  virtual std::string side_fields_text() const = 0;

  std::string name_;
  std::int64_t size_ = 0;
  InternedText syncability_reason_;
  CompactChecksum checksum_;
  std::int8_t item_type_ = -1;  // -1: none
  std::int8_t is_deleted_ = -1;
  bool has_size_ = false;
  std::int8_t syncability_ = -1;  // index into the syncability members; -1: none
};

using NativeStatePtr = std::shared_ptr<const NativeState>;

// Raises `AttributeError` naming the field of `changes` that `class_name` does not have.
void raise_unknown_native_state_field(std::string_view class_name, std::string_view field_name);

}  // namespace quarn

template <typename T>
  requires std::is_base_of_v<quarn::NativeState, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& state, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(state.to_string(), ctx);
  }
};
