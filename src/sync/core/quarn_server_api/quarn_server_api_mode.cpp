/*
 * Builds the two constant parameter sets as function-local statics, so each is constructed once,
 * on first use and thread-safely, and the returned references stay valid for facades that keep
 * them.
 */
#include "sync/core/quarn_server_api/quarn_server_api_mode.h"

#include <string>
#include <vector>

#include "conf/environment.h"

namespace quarn {

const QuarnServerAPIMode& QuarnServerAPIMode::drive() {
  static const QuarnServerAPIMode mode{.class_name = "QuarnServerAPI",
                                       .synced_states_for_synced_item = std::nullopt,
                                       .created_folder_sync_state = std::nullopt,
                                       .olvec_stream_type = "all",
                                       .destination_precondition_on_parent_change = false};
  return mode;
}

const QuarnServerAPIMode& QuarnServerAPIMode::gen4() {
  // Designated initializers must follow the field order of the struct. A move to another parent
  // takes the two-state list as its destination precondition, while a plain rename gets an empty
  // SyncState.
  static const QuarnServerAPIMode mode{
      .class_name = "Gen4QuarnServerAPI",
      .synced_states_for_synced_item = SyncStateValue{std::vector<std::string>{
          std::string(SyncParam::STATUS_SYNCED), std::string(SyncParam::STATUS_PARTIALLY_SYNCED)}},
      .created_folder_sync_state = SyncParam::STATUS_SYNCED,
      .olvec_stream_type = "sync",
      .destination_precondition_on_parent_change = true};
  return mode;
}

const QuarnServerAPIMode& QuarnServerAPIMode::of_run_mode() { return Environment::is_gen4() ? gen4() : drive(); }

}  // namespace quarn
