// For the tests of the drive mode's local side without a drive process: a file-level event source
// the test fills, and a drive that answers its snapshot from the test's nodes. Any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "sync/adapter/morvik_drive.h"
#include "util/interruptible_queue.h"

namespace quarn::test_support {

class ScriptedFLESource final : public MorvikFileLevelEventSource {
 public:
  void put(MorvikFileLevelEvent event) { queue_.put(std::move(event)); }

  std::optional<MorvikFileLevelEvent> get(std::optional<Seconds> timeout) override {
    {
      std::lock_guard lock(mutex_);
      if (interrupted_) {
        interrupted_ = false;
        return std::nullopt;
      }
    }
    try {
      return queue_.get(true, timeout ? *timeout : Seconds(3600));
    } catch (const QueueEmpty&) {
      return std::nullopt;
    }
  }
  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    queue_.interrupt_pending_get_request();
  }
  bool empty() const override { return queue_.empty(); }

 private:
  InterruptibleQueue<MorvikFileLevelEvent> queue_;
  std::mutex mutex_;
  bool interrupted_ = false;  // guarded by mutex_
};

class ScriptedDrive final : public MorvikDrive {
 public:
  explicit ScriptedDrive(MorvikFSSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  bool connected() const override { return true; }
  MorvikFSSnapshot fetch_fs_snapshot() override { return snapshot_; }
  MorvikNodeMetadata create_item(const MorvikNodeMetadata& node, std::int64_t) override { return node; }
  void delete_item(std::int64_t) override {}
  MorvikNodeMetadata edit_item(std::int64_t, const MorvikNodeMetadata& node) override { return node; }
  void move_item(std::int64_t, std::int64_t, std::int64_t, const std::string&, const std::string&) override {}
  void set_item_mutability(std::int64_t, bool) override {}

 private:
  MorvikFSSnapshot snapshot_;
};

// A node of the drive at `vpath` (its name the last component), with whole-second times.
inline MorvikNodeMetadata drive_node(std::int64_t inode, std::int64_t parent, const std::string& vpath,
                                     bool is_folder = false, std::int64_t created = 1'600'000'000) {
  const auto slash = vpath.rfind('/');
  return MorvikNodeMetadata{.name = slash == std::string::npos ? vpath : vpath.substr(slash + 1),
                            .vpath = vpath,
                            .is_folder = is_folder,
                            .inode_id = inode,
                            .parent_id = parent,
                            .size = is_folder ? 0 : 3,
                            .created_at_timestamp = created,
                            .modified_at_timestamp = created + 5};
}

}  // namespace quarn::test_support
