// What differs between the server API facade of the mirror mode (GEN4, "Gen4QuarnServerAPI") and
// that of the drive mode (QUARN_DESKTOP, the plain "QuarnServerAPI"): the sync-state preconditions
// the facade sends, the sync state of a folder it creates, and the stream type of the event feed.
// The facade takes one of the two at construction (by default the one of the run mode) and never
// changes it.
//
//   const QuarnServerAPIMode& mode = QuarnServerAPIMode::of_run_mode();
//   client.delete_file(id, checksum, mode.synced_states_for_synced_item);
//
// Constants; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "quarnsdk_internal/api_client.h"

namespace quarn {

struct QuarnServerAPIMode {
  // The name the facade of this mode goes by in logs.
  std::string_view class_name;
  // The precondition value of an item that must be in a synced state ("S"); none: no sync-state
  // precondition is sent at all.
  SyncState synced_states_for_synced_item;
  // The "sync_state" of a folder the facade creates; none: not sent.
  std::optional<std::string_view> created_folder_sync_state;
  // The "stream_type" of the event feed and of its realtime server.
  std::string_view olvec_stream_type;
  // Whether a move that changes the parent also asks that the destination be in a synced state.
  bool destination_precondition_on_parent_change = false;

  // The destination precondition of a move.
  SyncState move_destination_sync_state(bool parent_changes) const {
    return parent_changes && destination_precondition_on_parent_change ? synced_states_for_synced_item : SyncState();
  }

  // No preconditions, no folder sync state, the stream type "all".
  static const QuarnServerAPIMode& drive();
  // ["synced", "partially_synced"] as S, created folders "synced", the stream type "sync", and the
  // destination precondition on moves to another parent.
  static const QuarnServerAPIMode& gen4();
  // gen4() when the environment runs in the GEN4 mode, else drive().
  static const QuarnServerAPIMode& of_run_mode();
};

}  // namespace quarn
