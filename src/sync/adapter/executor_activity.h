// What the engine is changing on one side right now: per item key, the changes begun and not yet
// ended, and the changes completed or canceled since the monitor last cleared them.
//
// The side's monitor holds back observations of an item while its key is in progress or completed
// (the engine's own change would otherwise come back as a new event) and releases them when the
// last change on the key ended, which the activity announces with
// `ItemNoLongerInProgressNotification`. An item key is the native id of an existing item, or
// (parent's native id or item id, name) for an item being created.
//
// One per side, made by the side's adapter and shared by its monitor and its sync API. Any thread;
// `mutex_` guards the three maps and is never held while the notification is posted or while
// anything else is called, so it is a leaf of the lock order: a handler (running inside the
// notification center) may read the activity, and the monitor may ask it under its pipeline and
// shadow locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sync/core/executor_activity_view.h"
#include "util/lock_rank.h"

namespace quarn {

class ExecutorActivity final : public ExecutorActivityView {
 public:
  explicit ExecutorActivity(std::string fs_adapter_id);
  ExecutorActivity(const ExecutorActivity&) = delete;
  ExecutorActivity& operator=(const ExecutorActivity&) = delete;

  const std::string& fs_adapter_id() const override { return fs_adapter_id_; }

  // One more change in progress on the key.
  void begin(const ExecutorItemKey& item);
  // Ends one change of the key, completed or canceled; a key not in progress raises `ValueError`
  // "Cannot call complete or cancel on an item that wasn't in-progress" and changes nothing. The
  // end of the key's last change posts `ItemNoLongerInProgressNotification`.
  void completed(const ExecutorItemKey& item);
  void cancel(const ExecutorItemKey& item);

  // The keys completed, then those canceled, since the last call (each once); both are forgotten.
  std::vector<ExecutorItemKey> clear_completed_and_canceled_items() override;
  std::vector<ExecutorItemKey> completed_items() const;
  std::vector<ExecutorItemKey> in_progress_items() const;
  bool is_in_progress_or_completed(const ExecutorItemKey& item) const override;

  // For diagnostics: the in-progress and completed counts.
  struct DebugView {
    std::unordered_map<ExecutorItemKey, std::int64_t> in_progress;
    std::unordered_map<ExecutorItemKey, std::int64_t> completed;
  };
  DebugView debug_view() const;

 private:
  void end_change(const ExecutorItemKey& item, bool completed);

  const std::string fs_adapter_id_;
  mutable RankedMutex mutex_{LockLevel::leaf};  // guards the three maps; nothing is taken under it
  std::unordered_map<ExecutorItemKey, std::int64_t> in_progress_;
  std::unordered_map<ExecutorItemKey, std::int64_t> completed_;
  std::unordered_map<ExecutorItemKey, std::int64_t> canceled_;
};

}  // namespace quarn
