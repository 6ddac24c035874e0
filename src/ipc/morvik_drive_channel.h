// The drive channel as the engine's local side sees it (sync/adapter/morvik_drive): the drive's
// snapshot and item operations over the one MorvikClient, and the file-level events of the
// request handler's queue, each turned from the channel's generated records into the engine's
// plain values and back.
//
// Errors: the drive's FSOperationException becomes the platform's FSOperationException with the
// same code (a missing code stays missing); every other failure of a call (transport exceptions,
// application and protocol exceptions, a client that is not connected) becomes MorvikChannelError,
// so the engine tells a refusal of the drive from a channel that failed.
//
// `MorvikDriveFileLevelEvents` remembers an interrupt made while no read waits (the queue itself
// does not), and waits in slices of at most `kInterruptSlice`, so an interrupt that comes just
// before a read starts waiting still ends it soon.
//
// Threads: any thread; the client serialises the calls, the queue guards itself, the interrupt
// flag is an atomic.
#pragma once

// Before the generated code, whose library headers define PACKAGE.
#include "util/item_type.h"

#include <atomic>
#include <functional>
#include <memory>

#include "ipc/generated/MorvikToSync.h"
#include "ipc/generated/SyncToMorvik.h"
#include "ipc/morvik_client.h"
#include "ipc/morvik_requests_handler.h"
#include "sync/adapter/morvik_drive.h"

namespace quarn::ipc {

MorvikNodeMetadata node_metadata_from_wire(const nodemetadata::NodeMetadata& node);
nodemetadata::NodeMetadata node_metadata_to_wire(const MorvikNodeMetadata& node);
MorvikFileLevelEvent file_level_event_from_wire(const sync::FileLevelEvent& event);

class MorvikDriveChannel final : public MorvikDrive {
 public:
  // `connected` answers `connected()` (none: whether the client is connected).
  explicit MorvikDriveChannel(std::shared_ptr<MorvikClient> client, std::function<bool()> connected = {});

  bool connected() const override;
  MorvikFSSnapshot fetch_fs_snapshot() override;
  MorvikNodeMetadata create_item(const MorvikNodeMetadata& node_metadata, std::int64_t parent_inode_id) override;
  void delete_item(std::int64_t item_inode_id) override;
  MorvikNodeMetadata edit_item(std::int64_t item_inode_id, const MorvikNodeMetadata& node_metadata) override;
  void move_item(std::int64_t item_inode_id, std::int64_t new_parent_inode_id, std::int64_t old_parent_inode_id,
                 const std::string& new_name, const std::string& old_name) override;
  void set_item_mutability(std::int64_t item_inode_id, bool is_mutable) override;

 private:
  template <typename Call>
  decltype(auto) call(const char* method, Call&& body);

  std::shared_ptr<MorvikClient> client_;
  std::function<bool()> connected_;
};

class MorvikDriveFileLevelEvents final : public MorvikFileLevelEventSource {
 public:
  static constexpr Seconds kInterruptSlice{0.5};

  explicit MorvikDriveFileLevelEvents(std::shared_ptr<FileLevelEventQueue> queue);

  std::optional<MorvikFileLevelEvent> get(std::optional<Seconds> timeout) override;
  void interrupt() override;
  bool empty() const override { return queue_->empty(); }

 private:
  std::shared_ptr<FileLevelEventQueue> queue_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace quarn::ipc
