// The cloud side's native state, the lock on a cloud file, and the service's item-status values.
//
// `QuarnNativeState` adds the owner and the lock to the common fields. Its content identity is
// {checksum, size}; two states that differ only in their locks have the same content but not the
// same lock state. A collaborator's folder directly in the user's root does not hold its name
// (several such folders and one of the user's own may share it). A report of a lock carries only
// the file's native id (possibly none) and the lock.
//
// `QuarnAPIFailure` is what the builders raise for a server item they cannot use. Values; any
// thread may read them.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "desktop_utils/enum.h"
#include "sync/core/lock_state.h"
#include "sync/core/native_state.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/core/quarn_server_values.h"

namespace quarn {


// True when a lock is given and its owner is not the signed-in user (preference USER_ID).
bool respect_lock(const std::optional<LockState>& lock_state);
// The same against a given user id (none: nobody is signed in).
bool respect_lock(const std::optional<LockState>& lock_state, const std::optional<std::string>& user_id);

// A server item of type "web_link", which is not synced.
class WebLinkItemError : public QuarnAPIFailure {
 public:
  explicit WebLinkItemError(nlohmann::json quarn_item);
};

struct QuarnNativeStateFields {
  std::optional<QuarnNativeID> native_id;
  std::optional<ItemType> item_type;
  std::optional<QuarnNativeID> parent_native_id;
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<bool> is_deleted;
  std::optional<SyncabilityValue> syncability;
  std::optional<std::string> checksum;
  std::optional<std::string> owner_id;
  std::optional<LockState> lock_state;
};

class QuarnNativeState final : public NativeState {
 public:
  static constexpr std::string_view kClassName = "QuarnNativeState";

  explicit QuarnNativeState(const QuarnNativeStateFields& fields);
  static std::shared_ptr<const QuarnNativeState> make(const QuarnNativeStateFields& fields) {
    return std::make_shared<const QuarnNativeState>(fields);
  }

  std::string_view class_name() const override { return kClassName; }
  NativeID native_id() const override { return quarn_native_id(); }
  bool has_native_id() const override { return kind_ >= 0; }
  std::optional<NativeID> parent_native_id() const override;
  bool has_parent_native_id() const override { return parent_kind_ >= 0; }
  std::size_t native_id_hash() const override;
  std::size_t parent_native_id_hash() const override;
  bool native_id_is(const NativeID& id) const override;
  bool parent_native_id_is(const NativeID& id) const override;
  bool same_native_id_as(const NativeState& other) const override;
  bool is_child_of(const NativeState& parent) const override;

  QuarnNativeID quarn_native_id() const;
  std::optional<QuarnNativeID> quarn_parent_native_id() const;
  std::optional<std::string> owner_id() const { return owner_id_.optional(); }
  std::optional<LockState> lock_state() const override;

  NativeStateChanges content_info() const override;
  bool has_same_lock_state(const NativeState& other) const override;
  // False when deleted, and for an item directly under the shadow's root whose owner differs from
  // the root's owner.
  bool occupies_location(const FSShadow& fs_shadow) const override;
  NativeStatePtr copy_with_changes(const NativeStateChanges& changes) const override;
  std::shared_ptr<const ItemState> to_item_state(const std::optional<ItemID>& item_id,
                                                 const std::optional<ItemID>& parent_item_id) const override;
  QuarnNativeStateFields fields() const;

 protected:
  bool equals(const NativeState& other) const override;
  std::string side_fields_text() const override;

 private:
  std::string quarn_id_;
  std::string parent_quarn_id_;
  InternedText owner_id_;
  std::shared_ptr<const LockState> lock_state_;
  std::int8_t kind_ = -1;         // -1: no native id
  std::int8_t parent_kind_ = -1;  // -1: no parent
};

}  // namespace quarn
