// Local native states of the drive mode, from the drive process's node records.
//
// `MorvikNode` is what the builder reads of a node record: the channel's handler fills it from its
// own record type, times already in the units of local native states (100-nanosecond ticks). The
// root node (inode = the builder's root inode) gets the empty name and no parent; folders get size
// and modification time 0; inode 0 gives no state. Holds constants only; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sync/adapter/local_native_state_builder.h"

namespace quarn {

struct MorvikNode {
  std::uint64_t inode_id = 0;
  std::uint64_t parent_id = 0;
  std::string name;
  bool is_folder = false;
  std::int64_t created_at_timestamp = 0;
  std::int64_t modified_at_timestamp = 0;
  std::int64_t size = 0;
};

class MorvikNativeStateBuilder {
 public:
  explicit MorvikNativeStateBuilder(std::optional<std::uint64_t> root_inode_id = std::nullopt,
                                    LocalSyncabilityRule syncability_rule = local_syncability_rule())
      : root_inode_id_(root_inode_id), syncability_rule_(std::move(syncability_rule)) {}

  std::shared_ptr<const LocalNativeState> native_state_from_node_metadata(const MorvikNode& node) const;
  // Never used in this mode: raises `std::runtime_error` "This should never be called in Quarn for
  // Desktop".
  [[noreturn]] void native_state() const;

 private:
  std::optional<std::uint64_t> root_inode_id_;
  LocalSyncabilityRule syncability_rule_;
};

}  // namespace quarn
