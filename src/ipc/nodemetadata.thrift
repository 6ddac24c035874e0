// The node record of the drive channel, shared by both of its services.

namespace cpp quarn.ipc.nodemetadata

// The kind of a drive node (not the engine's item type, nor the UI channel's).
enum ItemType {
  FILE = 0,
  FOLDER = 1,
}

// One node of the drive. Field 4 is not used.
struct NodeMetadata {
  // The node's name (ignored for the drive's root).
  1: required string name,
  // The node's path on the drive; empty when not given.
  2: required string vpath,
  3: required ItemType type,
  // The drive's identifier of the node; 0 means no node.
  5: required i64 inodeId,
  // inodeId of the parent folder.
  6: required i64 parentId,
  // Content size in bytes; 0 for folders.
  7: required i64 size,
  // Content creation time, seconds since the Unix epoch.
  8: required i64 createdAtTimestamp,
  // Content modification time, seconds since the Unix epoch (not used for folders).
  9: required i64 modifiedAtTimestamp,
  // The item's id on the service.
  10: required string quarnId,
  // The item is locked on the service.
  11: required bool isLocked,
}
