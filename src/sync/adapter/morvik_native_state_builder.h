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
#include "sync/adapter/morvik_drive.h"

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

// The ticks of local native states per second of the drive channel's times.
inline constexpr std::int64_t kMorvikTicksPerSecond = 10'000'000;

// What the builder reads of a node record of the channel: its times turned into ticks.
MorvikNode morvik_node_from(const MorvikNodeMetadata& node_metadata);

class MorvikNativeStateBuilder {
 public:
  explicit MorvikNativeStateBuilder(std::optional<std::uint64_t> root_inode_id = std::nullopt,
                                    LocalSyncabilityRule syncability_rule = local_syncability_rule())
      : root_inode_id_(root_inode_id), syncability_rule_(std::move(syncability_rule)) {}

  std::shared_ptr<const LocalNativeState> native_state_from_node_metadata(const MorvikNode& node) const;
  std::shared_ptr<const LocalNativeState> native_state_from_node_metadata(const MorvikNodeMetadata& node) const {
    return native_state_from_node_metadata(morvik_node_from(node));
  }
  const std::optional<std::uint64_t>& root_inode_id() const { return root_inode_id_; }
  // Never used in this mode: raises `std::runtime_error` "This should never be called in Quarn for
  // Desktop".
  [[noreturn]] void native_state() const;

 private:
  std::optional<std::uint64_t> root_inode_id_;
  LocalSyncabilityRule syncability_rule_;
};

}  // namespace quarn
