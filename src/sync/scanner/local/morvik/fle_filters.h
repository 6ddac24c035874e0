// The filters of the drive mode's local scanner: each takes one file-level event of the drive and
// returns it (possibly changed) or drops it (none).
//
// `FlePathFilter` keeps the events of the drive paths under a target folder (EXCLUDE_NOT_UNDER, the
// sync folder) or outside it (EXCLUDE_UNDER). An event for the target folder itself is dropped. A
// move across the folder's border is cut to its side of it: with EXCLUDE_NOT_UNDER a move out of
// the folder becomes a delete (the new node emptied) and a move into it a create (the old node
// emptied); the other direction supports no moves (NotImplementedError).
//
// `FleHwmFilter` drops the events processed before a restart: those at or below the stored
// high-water mark and those in the stored set beyond it. The mark and set are the ones given at
// construction; they do not move afterwards.
//
// Values without shared state; used on the monitor thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "sync/adapter/morvik_drive.h"
#include "sync/core/state_store.h"

namespace quarn {

struct PathFilterDirection {
  QUARN_ENUM_MEMBERS(std::string_view, EXCLUDE_UNDER, EXCLUDE_NOT_UNDER)
};

class FlePathFilter {
 public:
  // `direction` is a PathFilterDirection; `target_path` a drive path ("/Quarn Sync").
  FlePathFilter(std::string_view direction, std::string target_path);

  std::optional<MorvikFileLevelEvent> filter(MorvikFileLevelEvent event) const;

  const std::string& target_path() const { return target_path_; }

 private:
  bool is_rejected(std::string_view path) const;

  std::string_view direction_;
  std::string target_path_;  // without trailing separators
};

class FleHwmFilter {
 public:
  explicit FleHwmFilter(const HighWaterMarkState& state);

  std::optional<MorvikFileLevelEvent> filter(MorvikFileLevelEvent event) const;

 private:
  std::int64_t high_water_mark_;
  std::set<std::int64_t> beyond_;
};

// The node of the event that names its item: the new node, or the old one when the new one is
// missing or empty; none when both are.
const MorvikNodeMetadata* event_node(const MorvikFileLevelEvent& event);

}  // namespace quarn
