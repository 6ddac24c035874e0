// The operations of one side (the per-side `FSSyncAPI` of the adapters) that the engine core calls:
// the executors replay an event of one side on the other side's operations, the results move a
// losing item aside to its conflict name and ask for an owner's name, the communication watchdog
// polls whether the side can be reached. The adapters live above the engine core and give each
// side's operations to it behind this face (their shared base: sync/fs_sync_api/fs_sync_api).
//
// The contract every side keeps:
// - No operation lets an error escape: every outcome is an `FSAPIResult`, success with the updated
//   fields of the target item or failure with a reason and the name of the side that failed.
//   Invariant violations (`quarn_assert`) are programming errors and do raise.
// - Every change to the side is announced to the side's executor transaction before it starts and
//   ended by exactly one completion or cancellation, so the side's monitor recognises it.
// - File content arrives as a content stream of the source side, handed over unopened; the
//   operation starts and reads it. A failure of the stream raises `SyncContentStreamException`
//   out of the operation (the executor turns it into the event's result).
//
// Called on executor threads of both directions at once; an implementation keeps no per-call
// state in the object and guards its own collaborators. `move_item` never replaces an existing
// item: a taken destination answers ITEM_NAME_IN_USE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "oracle/question.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/item_state.h"
#include "sync/core/item_state_field.h"
#include "util/item_type.h"

namespace quarn {

class SyncContentStream;

struct CreateItemArguments {
  std::string name;
  ItemType item_type = ItemType::FILE;
  ItemID parent_item_id;                              // the target side's id of the parent
  std::shared_ptr<SyncContentStream> content_stream;  // files only
  std::optional<std::string> checksum;                // the SHA-1 the created file must have
  bool is_locked = false;                             // create the item read-only
  std::shared_ptr<const ItemState> source_item_state;
};

struct EditItemArguments {
  ItemID item_id;
  std::shared_ptr<const ItemState> old_item_state;  // the target's last-synced state
  std::shared_ptr<SyncContentStream> content_stream;
  std::string name;  // the target's current name
  bool is_locked = false;
  std::shared_ptr<const ItemState> source_item_state;
};

// `new_parent_id` and `new_name` are NotChanged when unchanged (never empty); a new parent comes
// with `old_parent_id` and a new name with `old_name`.
struct MoveItemArguments {
  ItemID item_id;
  TriState<ItemID> new_parent_id = NotChanged;
  std::optional<ItemID> old_parent_id;
  TriState<std::string> new_name = NotChanged;
  std::optional<std::string> old_name;
  bool is_locked = false;
};

struct DeleteItemArguments {
  ItemID item_id;
  std::shared_ptr<const ItemState> old_item_state;  // as the last-sync item store holds it
  // The target ids of every item under a top-level delete; none otherwise.
  std::optional<std::set<ItemID>> items_to_delete_for_top_level_delete;
  // The consent answer the event holds for a folder removal (none before the first attempt): a
  // decision the side took itself, or the user's answer, which another thread may fill in later.
  AnswerPtr has_user_consent_to_delete_folder;
  // Stores a new consent answer on the event; none does nothing.
  std::function<void(AnswerPtr)> set_has_user_consent_to_delete_folder_callback;
  bool is_locked = false;
  // The state the last-sync item store holds for an item of this side; none for an item never
  // synced (or whose pair is gone). A folder delete takes only what is still as it was synced.
  // Unset (no store): the local side takes no synced file, the cloud side lists nothing first.
  std::function<std::shared_ptr<const ItemState>(const ItemID&)> last_synced_item_state;
};

class SyncSideAPI {
 public:
  virtual ~SyncSideAPI() = default;

  // The side's adapter id and its display name ("Local", "Quarn"), which its failures carry.
  virtual const std::string& adapter_id() const = 0;
  virtual const std::string& adapter_name() const = 0;

  // Whether the side can be reached (not a result).
  virtual bool is_fs_online() = 0;

  virtual FSAPIResult create_item(const CreateItemArguments& arguments) = 0;
  virtual FSAPIResult edit_item(const EditItemArguments& arguments) = 0;
  // A content transfer without the lock handling of an edit (the engine does not call it).
  virtual FSAPIResult sync_item_contents(const EditItemArguments& arguments) = 0;
  // Moves or renames the item; a move to where it is answers like `no_op`.
  virtual FSAPIResult move_item(const MoveItemArguments& arguments) = 0;
  virtual FSAPIResult delete_item(const DeleteItemArguments& arguments) = 0;
  virtual FSAPIResult set_item_mutability(const ItemID& item_id, bool is_mutable) = 0;
  // Success with a no-op record holding only the item id; touches nothing.
  virtual FSAPIResult no_op(const std::optional<ItemID>& item_id) = 0;

  // A content stream of the item for the event, not yet started: it never touches the side, and
  // failures surface when the stream is started or read.
  virtual std::shared_ptr<SyncContentStream> get_content_stream(const ItemID& item_id,
                                                                std::int64_t sync_event_seq_no) = 0;
  // The display name of the item's owner; none when the side does not know one.
  virtual std::optional<std::string> get_owner_name(const ItemState& item_state) = 0;
};

}  // namespace quarn
