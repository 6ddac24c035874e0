// The entries of the service's event feed (Olvec) as typed, immutable events, and the server's
// control entries ("GATv2") as QuarnControlEvent records.
//
//   auto event = std::make_shared<QuarnItemOlvecEvent>(entry);    // a "file" or "folder" source
//   event->item_id(), event->sequence_id(), event->item_is_removed_for_user(user_id)
//
// Each event keeps the raw entry and reads its fields from it once, at construction, which checks
// the entry's shape: not a map raises TypeError; a class bound to source types (collaboration,
// group membership) raises TypeError without a source map and ValueError for another source
// type; item events raise TypeError without a source map or an item map; a sequence id that is
// no integer raises ValueError. Only `QuarnItemOlvecEvent` has setters (its sequence id and native
// state), which the feed calls before it hands the event out as `shared_ptr<const ...>`.
//
// Times of the feed are ISO 8601 texts with a zone; they become UTC instants through the
// program's one strict parser (util/time_utils), and a missing or unparsable time gives no value.
//
// Events are values: any thread may read a shared one.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "sync/core/native_state.h"

namespace quarn {

QUARN_ENUM(ItemOlvecEventType, std::string_view, ITEM_SYNC, ITEM_UNSYNC, ITEM_MOVE, ITEM_COPY, OUT_OF_DATE,
           ITEM_UNDELETE_VIA_TRASH);
QUARN_ENUM(CollabOlvecEventType, std::string_view, COLLAB_ADD_COLLABORATOR, COLLAB_ROLE_CHANGE,
           COLLAB_INVITE_COLLABORATOR, COLLAB_REMOVE_COLLABORATOR);
QUARN_ENUM(GroupMembershipOlvecEventType, std::string_view, GROUP_ADD_USER, GROUP_REMOVE_USER);

// The union of the three above. The service sends other types too; they pass as typed events.
struct OlvecEventType : ItemOlvecEventType, CollabOlvecEventType, GroupMembershipOlvecEventType {
  using enum_value_type = std::string_view;
  static constexpr auto item_and_collab_entries_ =
      enum_detail::merge<enum_detail::merged_size(ItemOlvecEventType::enum_entries_, CollabOlvecEventType::enum_entries_)>(
          ItemOlvecEventType::enum_entries_, CollabOlvecEventType::enum_entries_);
  static constexpr auto enum_entries_ =
      enum_detail::merge<enum_detail::merged_size(item_and_collab_entries_, GroupMembershipOlvecEventType::enum_entries_)>(
          item_and_collab_entries_, GroupMembershipOlvecEventType::enum_entries_);
};

// Dropped by the feed in both run modes, before de-duplication.
QUARN_ENUM(IgnoredOlvecEventType, std::string_view, ITEM_DOWNLOAD, ITEM_PREVIEW, COMMENT_CREATE,
           TASK_ASSIGNMENT_CREATE, TAG_ITEM_CREATE, ADD_LOGIN_ACTIVITY_DEVICE, REMOVE_LOGIN_ACTIVITY_DEVICE,
           CHANGE_ADMIN_ROLE, CONTENT_WORKFLOW_UPLOAD_POLICY_VIOLATION);

// The sequence ids of lock events: a lock is created (0), then destroyed (1).
QUARN_ENUM(QuarnLockSequenceID, std::int64_t, (LOCK_CREATE, 0), (LOCK_DESTROY, 1));

// The event types of the server's control entries.
QUARN_ENUM(OlvecControlEventType, std::string_view, GATv2);

using OlvecTime = std::chrono::sys_time<std::chrono::microseconds>;

// A feed time as a UTC instant: text parsed as ISO 8601 (a zone converted to UTC, none counting
// as UTC); no value for anything else or for a text that does not parse.
std::optional<OlvecTime> parse_olvec_time(const nlohmann::json& value);
// "2026-12-16T08:30:00.250000" (UTC, microseconds only when there are some).
std::string format_olvec_time(OlvecTime time);

// A control entry: its event type, the start of its window (UTC) and the window's length.
struct QuarnControlEvent {
  std::string event_type;
  OlvecTime start_time;
  std::int64_t window = 0;  // seconds

  friend bool operator==(const QuarnControlEvent&, const QuarnControlEvent&) = default;
  std::string to_string() const;
};

class QuarnOlvecEvent {
 public:
  // Any source map, or none.
  explicit QuarnOlvecEvent(nlohmann::json event);
  virtual ~QuarnOlvecEvent() = default;
  QuarnOlvecEvent(const QuarnOlvecEvent&) = default;
  QuarnOlvecEvent& operator=(const QuarnOlvecEvent&) = delete;

  virtual std::string_view class_name() const { return "QuarnOlvecEvent"; }

  const nlohmann::json& event() const { return event_; }
  // No value when the entry has none (such an entry is never taken for a duplicate).
  const std::optional<std::string>& event_id() const { return event_id_; }
  const std::string& event_type() const { return event_type_; }
  const std::optional<OlvecTime>& created_at() const { return created_at_; }
  // The source map, or null.
  const nlohmann::json& source() const { return source_; }
  const std::optional<std::string>& source_id() const { return source_id_; }
  const std::optional<std::string>& source_type() const { return source_type_; }

  // Whether the event may change what the user's root folder holds (the drive mode's root scan).
  virtual bool can_affect_root_folder_contents() const { return false; }

  // The class name followed by the raw entry in parentheses.
  std::string to_string() const;
  // Same class and equal fields.
  bool operator==(const QuarnOlvecEvent& other) const;

 protected:
  // `source_types` empty: any source map, or none.
  QuarnOlvecEvent(nlohmann::json event, std::initializer_list<std::string_view> source_types);
  virtual bool equal_fields(const QuarnOlvecEvent& other) const;

 private:
  nlohmann::json event_;
  std::optional<std::string> event_id_;
  std::string event_type_;
  std::optional<OlvecTime> created_at_;
  nlohmann::json source_;
  std::optional<std::string> source_id_;
  std::optional<std::string> source_type_;
};

// An event about one item (a file, a folder, a lock's file, a collaboration's item).
class QuarnItemReferencingOlvecEvent : public QuarnOlvecEvent {
 public:
  std::string_view class_name() const override { return "QuarnItemReferencingOlvecEvent"; }

  // The item map.
  const nlohmann::json& item() const { return item_; }
  const std::optional<std::string>& item_id() const { return item_id_; }
  const std::optional<std::string>& item_type() const { return item_type_; }
  const std::optional<std::int64_t>& sequence_id() const { return sequence_id_; }

  // The item's "item_status" as a QuarnItemStatus value; none for a missing or unknown text.
  std::optional<std::string_view> item_status() const;
  // "trashed" or "deleted"; false without a known status.
  bool item_is_deleted() const;
  // The "parent" map, or null; its id.
  const nlohmann::json& item_parent() const;
  std::optional<std::string> item_parent_id() const;
  // The "owned_by" map, or null; its id.
  const nlohmann::json& item_owner() const;
  std::optional<std::string> item_owner_id() const;

  // Whether the owner is that user (none: the signed-in user, preference USER_ID); false without
  // an owner.
  bool item_is_owned_by_user(const std::optional<std::string>& user_id) const;
  bool item_is_owned_by_user() const;
  // Whether the item went where the user cannot see it: only an ITEM_MOVE of an item without a
  // parent that the user does not own. Other parentless items are logged as errors.
  bool item_is_not_accessible_to_user(const std::optional<std::string>& user_id) const;
  bool item_is_not_accessible_to_user() const;
  // item_is_deleted or item_is_not_accessible_to_user.
  bool item_is_removed_for_user(const std::optional<std::string>& user_id) const;
  bool item_is_removed_for_user() const;

 protected:
  // `item_key` empty: the source is the item; else the source's member of that name.
  QuarnItemReferencingOlvecEvent(nlohmann::json event, std::initializer_list<std::string_view> source_types,
                                 std::string_view item_key);
  bool equal_fields(const QuarnOlvecEvent& other) const override;
  void replace_sequence_id(const nlohmann::json& sequence_id);

 private:
  nlohmann::json item_;
  std::optional<std::string> item_id_;
  std::optional<std::string> item_type_;
  std::optional<std::int64_t> sequence_id_;
};

// A file, folder or lock event, with the native state the feed built for it.
class QuarnItemOlvecEvent final : public QuarnItemReferencingOlvecEvent {
 public:
  // `sequence_id` (text or integer; null: the item's own) replaces the item's.
  explicit QuarnItemOlvecEvent(nlohmann::json event, const nlohmann::json& sequence_id = nullptr,
                               NativeStatePtr native_state = nullptr);

  std::string_view class_name() const override { return "QuarnItemOlvecEvent"; }

  // A cloud native state (class QuarnNativeState, else TypeError), or none.
  const NativeStatePtr& native_state() const { return native_state_; }
  void set_native_state(NativeStatePtr native_state);
  // Text or integer; ValueError for anything else.
  void set_sequence_id(const nlohmann::json& sequence_id) { replace_sequence_id(sequence_id); }

  // Only the move of a folder.
  bool can_affect_root_folder_contents() const override;

 protected:
  bool equal_fields(const QuarnOlvecEvent& other) const override;

 private:
  NativeStatePtr native_state_;
};

class QuarnCollabOlvecEvent final : public QuarnItemReferencingOlvecEvent {
 public:
  // A source of type "collaboration" whose "item" is the collaborated item.
  explicit QuarnCollabOlvecEvent(nlohmann::json event);

  std::string_view class_name() const override { return "QuarnCollabOlvecEvent"; }

  const nlohmann::json& collaboration() const { return source(); }
  const std::optional<std::string>& collaboration_id() const { return source_id(); }

  // A role change: no; an invitation: only once accepted; anything else: yes.
  bool can_affect_root_folder_contents() const override;
};

class QuarnGroupMembershipOlvecEvent final : public QuarnOlvecEvent {
 public:
  // A source of type "group_membership" with "user" and "group".
  explicit QuarnGroupMembershipOlvecEvent(nlohmann::json event);

  std::string_view class_name() const override { return "QuarnGroupMembershipOlvecEvent"; }

  const nlohmann::json& group_membership() const { return source(); }
  const std::optional<std::string>& group_membership_id() const { return source_id(); }
  // The maps, or null; their ids.
  const nlohmann::json& user() const;
  std::optional<std::string> user_id() const;
  const nlohmann::json& group() const;
  std::optional<std::string> group_id() const;

  bool can_affect_root_folder_contents() const override { return true; }
};

using QuarnOlvecEventPtr = std::shared_ptr<const QuarnOlvecEvent>;

}  // namespace quarn
