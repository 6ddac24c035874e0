// Listings of both sides run as scan buffers: a `ScanBuffer` first walks a scan (the primary phase)
// and, once the walk completed successfully, hands out secondary items. A `FullScanBuffer` makes
// those secondary items the deletes: one for every native id of the shadow that the walk did not
// meet. A walk that did not complete successfully never produces deletes.
//
// States: not started -> primary phase -> (walk ended) -> secondary phase -> stopped; a failed walk
// is handled by the subclass (restart, give up or raise).
//
// Used on the monitor thread only; no lock. The shadow's native ids are read through the callable
// given at construction, which takes the logical item shadow's lock. A buffer given the shadow's
// walk marks instead (`ShadowWalkMarks`) copies no ids when a walk starts: it opens a walk
// generation, marks every item the walk meets, and at the end of a successful walk lists the items
// left unmarked, which costs memory for the deletes only.
//
// A `FullScanBuffer` may also walk part of a tree (`start_partial`): its deletes are then the
// items the subclass names as due to be met (`partial_walk_delete_candidates`) that the walk did
// not meet, nor saw stored in the shadow meanwhile (with walk marks; each partial walk opens a
// walk generation of its own).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "log/performance_analytics.h"
#include "sync/scanner/scanned_item.h"
#include "util/native_id.h"

namespace quarn {

// One walk: its items in order, then the end.
class Scan {
 public:
  virtual ~Scan() = default;
  // The next item (which may be null: nothing to hand out for that node), or none at the end.
  virtual std::optional<ScannedItemPtr> next_item() = 0;
};

// The walk marks of a monitor's shadow (fs_shadow.h); each call takes the shadow's lock.
class ShadowWalkMarks {
 public:
  virtual ~ShadowWalkMarks() = default;
  virtual void begin_walk() = 0;
  virtual void mark_met(const NativeID& native_id) = 0;
  virtual std::vector<NativeID> unmet_native_ids() const = 0;
  // Those of `candidates` still held that the walk neither met nor saw stored (a state stored
  // during a walk counts as met: the walk cannot miss what was not there when it began).
  virtual std::vector<NativeID> unmet_native_ids_among(const std::vector<NativeID>& candidates) const = 0;
};

class ScanBuffer {
 public:
  using AllNativeIds = std::function<std::vector<NativeID>()>;

  ScanBuffer(AllNativeIds shadow_native_ids, std::string adapter_name);
  virtual ~ScanBuffer() = default;
  ScanBuffer(const ScanBuffer&) = delete;
  ScanBuffer& operator=(const ScanBuffer&) = delete;

  // Clears the completed and failed flags and gets a new scan.
  virtual void start();
  // Drops the scan (a subclass drops what it kept for it too).
  virtual void stop() { scan_.reset(); }
  // The next item to hand out, or null (nothing now, or the buffer is done).
  ScannedItemPtr next();
  bool completed_scan() const { return completed_; }
  bool started() const { return scan_ != nullptr; }

 protected:
  virtual std::unique_ptr<Scan> get_scan() = 0;
  virtual bool scan_completed_successfully() = 0;
  virtual void handle_failed_scan() = 0;
  virtual ScannedItemPtr preprocess_item(ScannedItemPtr scanned_item) { return scanned_item; }
  virtual void after_successful_scan() { completed_ = true; }
  // The base's secondary phase is empty: it stops the buffer.
  virtual ScannedItemPtr get_next_secondary_item();

  // For a subclass that could not even set up the scan.
  void set_failed() { failed_ = true; }
  const std::string& adapter_name() const { return adapter_name_; }
  std::vector<NativeID> shadow_native_ids() const { return shadow_native_ids_(); }

 private:
  const AllNativeIds shadow_native_ids_;
  const std::string adapter_name_;
  bool completed_ = false;
  bool failed_ = false;
  std::unique_ptr<Scan> scan_;
};

class FullScanBuffer : public ScanBuffer {
 public:
  FullScanBuffer(AllNativeIds shadow_native_ids, std::string adapter_name);
  // `marks` must outlive the buffer.
  FullScanBuffer(ShadowWalkMarks& marks, std::string adapter_name);

  void start() override;
  // Starts a walk of part of the tree (the subclass's scan).
  void start_partial();
  bool partial() const { return partial_; }

 protected:
  // A partial walk's items the walk was due to meet, given those it met: every item not met is
  // deleted (unless withheld).
  virtual std::vector<NativeID> partial_walk_delete_candidates(const std::unordered_set<NativeID>& /*met*/) {
    return {};
  }
  // The subclass's delete item for a native id the walk did not meet.
  virtual ScannedItemPtr delete_item_for(const NativeID& native_id) = 0;
  // Whether the delete of an unmet native id is left out of this walk (default: none is). With walk
  // marks or in a partial walk it is asked for every unmet id when the walk ends, before any delete
  // is handed out; otherwise as each is handed out.
  virtual bool withholds_delete_of(const NativeID& /*native_id*/) { return false; }

  ScannedItemPtr preprocess_item(ScannedItemPtr scanned_item) override;
  void after_successful_scan() override;
  ScannedItemPtr get_next_secondary_item() override;

  std::size_t remaining_count() const { return marks_ ? unmet_.size() : remaining_.size(); }

 private:
  void leave_out_withheld_deletes();

  ShadowWalkMarks* const marks_ = nullptr;
  std::unordered_set<NativeID> remaining_;  // without walk marks
  std::vector<NativeID> unmet_;             // with walk marks or a partial walk: the deletes still to hand out
  bool partial_ = false;
  std::unordered_set<NativeID> met_;  // a partial walk's
  Activity_Performance_Measurement_Functions analytics_;
};

}  // namespace quarn
