// What the drive mode's local side asks of the drive process, in the engine's own terms: the node
// records and file-level events of the drive channel as plain values, and the drive's operations
// (its snapshot, the item operations, the stream of file-level events).
//
// The drive channel (ipc/) implements these interfaces over its generated client and its event
// queue; the engine (the local monitor and scanner, the local sync API) sees only them, so the
// layers below the channel never meet its generated types. Times in these records are the wire's:
// whole seconds since the Unix epoch.
//
// Errors of the item operations: the drive's refusal is `FSOperationException` (platform/
// morvik_fs_errors) with its code; a failure of the channel itself (the drive gone, the connection
// broken, a time-out, an application exception of the channel) is `MorvikChannelError`.
//
// Threads: implementations are shared by the executors, the monitor thread and the engine's
// start-up; each serialises its own calls (one request in flight on the channel at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_utils/seconds.h"

namespace quarn {

// One node of the drive (the channel's NodeMetadata). `inode_id` 0 means no node.
struct MorvikNodeMetadata {
  std::string name;
  std::string vpath;  // the node's path on the drive, "/" first; empty when not given
  bool is_folder = false;
  std::int64_t inode_id = 0;
  std::int64_t parent_id = 0;
  std::int64_t size = 0;
  std::int64_t created_at_timestamp = 0;   // seconds
  std::int64_t modified_at_timestamp = 0;  // seconds
  std::string quarn_id;
  bool is_locked = false;

  bool is_empty() const { return inode_id == 0; }
  friend bool operator==(const MorvikNodeMetadata&, const MorvikNodeMetadata&) = default;
};

// One change reported by the drive. A create has no old node (or an empty one), a delete no new
// node (or an empty one).
struct MorvikFileLevelEvent {
  std::int64_t event_id = 0;
  std::optional<MorvikNodeMetadata> old_node;
  std::optional<MorvikNodeMetadata> new_node;

  friend bool operator==(const MorvikFileLevelEvent&, const MorvikFileLevelEvent&) = default;
};

// The drive's whole tree: its root inode and every node, parents before children.
struct MorvikFSSnapshot {
  std::int64_t stream_position = 0;
  std::int64_t root_inode_id = 0;
  std::vector<MorvikNodeMetadata> nodes;
};

// The channel to the drive failed (not a refusal of the drive).
class MorvikChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MorvikDrive {
 public:
  virtual ~MorvikDrive() = default;

  // Whether the drive is connected now.
  virtual bool connected() const = 0;
  virtual MorvikFSSnapshot fetch_fs_snapshot() = 0;
  // The new node as the drive made it.
  virtual MorvikNodeMetadata create_item(const MorvikNodeMetadata& node_metadata, std::int64_t parent_inode_id) = 0;
  virtual void delete_item(std::int64_t item_inode_id) = 0;
  // The node as it is after the edit.
  virtual MorvikNodeMetadata edit_item(std::int64_t item_inode_id, const MorvikNodeMetadata& node_metadata) = 0;
  // Parent inodes 0 and empty names: that part does not change.
  virtual void move_item(std::int64_t item_inode_id, std::int64_t new_parent_inode_id, std::int64_t old_parent_inode_id,
                         const std::string& new_name, const std::string& old_name) = 0;
  virtual void set_item_mutability(std::int64_t item_inode_id, bool is_mutable) = 0;
};

// The file-level events the drive reports, in their order.
class MorvikFileLevelEventSource {
 public:
  virtual ~MorvikFileLevelEventSource() = default;

  // The next event; none when none came within `timeout` (none: no limit) or `interrupt` was called
  // meanwhile. An interrupt made while nobody waits ends the next wait at once.
  virtual std::optional<MorvikFileLevelEvent> get(std::optional<Seconds> timeout) = 0;
  virtual void interrupt() = 0;
  virtual bool empty() const = 0;
};

}  // namespace quarn
