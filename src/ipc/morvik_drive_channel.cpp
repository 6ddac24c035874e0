/*
 * Translates between the engine's plain records and the generated Thrift ones, in both directions.
 * The item operations convert their input, run one generated method through `call`, which maps the
 * exceptions, and convert the drive's answer back where they return one. File-level events take a
 * separate path: `MorvikDriveFileLevelEvents::get` reads them from a queue in short waits, with
 * `interrupted_` carrying an interrupt over to the reader.
 */
#include "ipc/morvik_drive_channel.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <thrift/TApplicationException.h>
#include <thrift/Thrift.h>

#include "log/log.h"
#include "platform/morvik_fs_errors.h"

namespace quarn::ipc {

MorvikNodeMetadata node_metadata_from_wire(const nodemetadata::NodeMetadata& node) {
  // Whatever is not FILE counts as a folder, so a type other than FILE and FOLDER would go back to
  // the drive as FOLDER.
  return MorvikNodeMetadata{.name = node.name,
                            .vpath = node.vpath,
                            .is_folder = node.type != nodemetadata::ItemType::FILE,
                            .inode_id = node.inodeId,
                            .parent_id = node.parentId,
                            .size = node.size,
                            .created_at_timestamp = node.createdAtTimestamp,
                            .modified_at_timestamp = node.modifiedAtTimestamp,
                            .quarn_id = node.quarnId,
                            .is_locked = node.isLocked};
}

nodemetadata::NodeMetadata node_metadata_to_wire(const MorvikNodeMetadata& node) {
  // In Thrift's generated code a `__set_` call also marks an optional field as present; a plain
  // assignment would leave such a field out of the message.
  nodemetadata::NodeMetadata wire;
  wire.__set_name(node.name);
  wire.__set_vpath(node.vpath);
  wire.__set_type(node.is_folder ? nodemetadata::ItemType::FOLDER : nodemetadata::ItemType::FILE);
  wire.__set_inodeId(node.inode_id);
  wire.__set_parentId(node.parent_id);
  wire.__set_size(node.size);
  wire.__set_createdAtTimestamp(node.created_at_timestamp);
  wire.__set_modifiedAtTimestamp(node.modified_at_timestamp);
  wire.__set_quarnId(node.quarn_id);
  wire.__set_isLocked(node.is_locked);
  return wire;
}

MorvikFileLevelEvent file_level_event_from_wire(const sync::FileLevelEvent& event) {
  MorvikFileLevelEvent converted;
  converted.event_id = event.eventId;
  // The presence flags keep a node that was not sent apart from one with default values; an absent
  // node stays an empty optional.
  if (event.__isset.oldNode) converted.old_node = node_metadata_from_wire(event.oldNode);
  if (event.__isset.newNode) converted.new_node = node_metadata_from_wire(event.newNode);
  return converted;
}

MorvikDriveChannel::MorvikDriveChannel(std::shared_ptr<MorvikClient> client, std::function<bool()> connected)
    : client_(std::move(client)), connected_(std::move(connected)) {}

bool MorvikDriveChannel::connected() const { return connected_ ? connected_() : client_->is_connected(); }

template <typename Call>
decltype(auto) MorvikDriveChannel::call(const char* method, Call&& body) {
  // The generated FSOperationException is itself a TException, so its handler has to come first,
  // or a refusal would turn into a MorvikChannelError. `method` serves only the error text.
  try {
    return client_->morvik(std::forward<Call>(body));
  } catch (const morvik::FSOperationException& refusal) {
    throw FSOperationException(refusal.__isset.errorCode ? std::optional<std::int32_t>(refusal.errorCode)
                                                         : std::optional<std::int32_t>());
  } catch (const ::apache::thrift::TException& failure) {
    throw MorvikChannelError(fmt::format("{} failed on the drive channel: {}", method, failure.what()));
  }
}

MorvikFSSnapshot MorvikDriveChannel::fetch_fs_snapshot() {
  morvik::FSSnapshot wire;
  // Thrift returns a struct through its first argument; the lambda can fill `wire` by reference
  // because it has run by the time `call` returns.
  call("fetchFSSnapshot", [&](morvik::SyncToMorvikClient& drive) { drive.fetchFSSnapshot(wire); });
  MorvikFSSnapshot snapshot{.stream_position = wire.streamPosition, .root_inode_id = wire.rootInodeId, .nodes = {}};
  snapshot.nodes.reserve(wire.nodes.size());
  for (const auto& node : wire.nodes) snapshot.nodes.push_back(node_metadata_from_wire(node));
  return snapshot;
}

MorvikNodeMetadata MorvikDriveChannel::create_item(const MorvikNodeMetadata& node_metadata,
                                                   std::int64_t parent_inode_id) {
  nodemetadata::NodeMetadata created;
  const nodemetadata::NodeMetadata wire = node_metadata_to_wire(node_metadata);
  call("createItem", [&](morvik::SyncToMorvikClient& drive) { drive.createItem(created, wire, parent_inode_id); });
  // Built from the drive's answer rather than the record sent, so that values the drive set or
  // changed reach the caller.
  return node_metadata_from_wire(created);
}

void MorvikDriveChannel::delete_item(std::int64_t item_inode_id) {
  call("deleteItem", [&](morvik::SyncToMorvikClient& drive) { drive.deleteItem(item_inode_id); });
}

MorvikNodeMetadata MorvikDriveChannel::edit_item(std::int64_t item_inode_id, const MorvikNodeMetadata& node_metadata) {
  nodemetadata::NodeMetadata edited;
  const nodemetadata::NodeMetadata wire = node_metadata_to_wire(node_metadata);
  call("editItem", [&](morvik::SyncToMorvikClient& drive) { drive.editItem(edited, item_inode_id, wire); });
  return node_metadata_from_wire(edited);
}

void MorvikDriveChannel::move_item(std::int64_t item_inode_id, std::int64_t new_parent_inode_id,
                                   std::int64_t old_parent_inode_id, const std::string& new_name,
                                   const std::string& old_name) {
  nodemetadata::NodeMetadata moved;
  call("moveItem", [&](morvik::SyncToMorvikClient& drive) {
    drive.moveItem(moved, item_inode_id, new_parent_inode_id, old_parent_inode_id, new_name, old_name);
  });
}

void MorvikDriveChannel::set_item_mutability(std::int64_t item_inode_id, bool is_mutable) {
  nodemetadata::NodeMetadata changed;
  call("setItemMutability",
       [&](morvik::SyncToMorvikClient& drive) { drive.setItemMutability(changed, item_inode_id, is_mutable); });
}

MorvikDriveFileLevelEvents::MorvikDriveFileLevelEvents(std::shared_ptr<FileLevelEventQueue> queue)
    : queue_(std::move(queue)) {}

void MorvikDriveFileLevelEvents::interrupt() {
  // Set before the queue is woken: a reader that wakes finds the flag on its next turn, whereas
  // the reverse order could send it into another slice first.
  interrupted_.store(true);
  queue_->interrupt_pending_get_request();
}

std::optional<MorvikFileLevelEvent> MorvikDriveFileLevelEvents::get(std::optional<Seconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(wait_span(*timeout)))
              : std::nullopt;
  while (true) {
    // The exchange consumes the flag, so one interrupt ends one read, and several made before this
    // point count as one.
    if (interrupted_.exchange(false)) return std::nullopt;
    Seconds slice = kInterruptSlice;
    // With 1.2 s to wait, the slices are about 0.5, 0.5 and 0.2 s.
    if (deadline) slice = std::min<Seconds>(slice, std::chrono::duration_cast<Seconds>(*deadline - Clock::now()));
    try {
      // The clock may already be past the deadline, which makes the slice negative; clamped to
      // zero, the queue still gets one look.
      return file_level_event_from_wire(queue_->get(true, std::max(slice, Seconds(0))));
    } catch (const QueueEmpty&) {
      // a time-out or an interrupt: checked above and below
    }
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
  }
}

}  // namespace quarn::ipc
