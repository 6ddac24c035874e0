// The shared vocabulary of every scanner of both sides: what a scanner hands its monitor (a scanned
// item: a new state of an item, or the news that it is gone), why a full scan was started, and the
// inconsistencies a scanner raises to its monitor when it cannot go on.
//
// Scanned items are immutable records shared as `std::shared_ptr<const ScannedItem>`; each side's
// scanner adds its own fields in a subclass. Values; any thread may read them.
#pragma once

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"
#include "sync/core/native_state.h"
#include "util/native_id.h"

namespace quarn {

struct ScannedItemType {
  QUARN_ENUM_MEMBERS(std::string_view, NEW_STATE, DELETED_STATE)
};

// Why a full scan was started; the values go into metrics.
struct FSScannerFullScanReason {
  QUARN_ENUM_MEMBERS(std::string_view, (STARTUP, "Startup"), (GAT_CONTROL_EVENT, "GATControlEvent"),
                     (WATCHDOG_EVENT, "WatchdogEvent"), (ITEM_NO_LONGER_IN_PROGRESS, "ItemNoLongerInProgress"),
                     (MESSAGE_OUT_OF_DATE, "MessageOutOfDate"), (OLVEC_EVENT_ITEM_SYNC, "OlvecEventItemSync"),
                     (OLVEC_EVENT_ITEM_UNSYNC, "OlvecEventItemUnsync"), (OLVEC_EVENT_ITEM_MOVE, "OlvecEventItemMove"),
                     (OLVEC_EVENT_ITEM_COPY, "OlvecEventItemCopy"), (OLVEC_EVENT_OUT_OF_DATE, "OlvecEventOutOfDate"),
                     (OLVEC_EVENT_UNKNOWN, "OlvecEventUnknown"),
                     (OLVEC_SCANNED_ITEM_BUILD_FAILURE, "OLVEC_SCANNED_ITEM_BUILD_FAILURE"))
};

// One observation of one item. A `DELETED_STATE` item may carry no native state.
class ScannedItem {
 public:
  ScannedItem(std::string_view scanned_item_type, NativeID native_id, NativeStatePtr native_state);
  virtual ~ScannedItem() = default;
  ScannedItem(const ScannedItem&) = delete;
  ScannedItem& operator=(const ScannedItem&) = delete;

  std::string_view scanned_item_type() const { return scanned_item_type_; }
  const NativeID& native_id() const { return native_id_; }
  const NativeStatePtr& native_state() const { return native_state_; }
  bool is_deleted_state() const { return scanned_item_type_ == ScannedItemType::DELETED_STATE; }

  // "<ScannedItem scanned_item_type: NEW_STATE; native_id: (7, 0, 12); native_state: ...>".
  virtual std::string to_string() const;

 private:
  std::string_view scanned_item_type_;
  NativeID native_id_;
  NativeStatePtr native_state_;
};

using ScannedItemPtr = std::shared_ptr<const ScannedItem>;

// The scanner cannot go on; the monitor logs it and pauses.
class ScannerInconsistency : public std::runtime_error {
 public:
  explicit ScannerInconsistency(const std::string& message = "ScannerInconsistency") : std::runtime_error(message) {}
};
// The sync root turned into a package.
class ScannerInconsistencyRootBecamePackage : public ScannerInconsistency {
 public:
  explicit ScannerInconsistencyRootBecamePackage(const std::string& message = "ScannerInconsistencyRootBecamePackage")
      : ScannerInconsistency(message) {}
};
// The sync root cannot be read.
class ScannerInconsistencyRootFolderMissing : public ScannerInconsistency {
 public:
  explicit ScannerInconsistencyRootFolderMissing(const std::string& message = "ScannerInconsistencyRootFolderMissing")
      : ScannerInconsistency(message) {}
};
// Some folders stayed unreadable; the monitor pauses and tells the user which.
class ScannerInconsistencyBuffered : public std::runtime_error {
 public:
  explicit ScannerInconsistencyBuffered(std::set<std::string> unscannable_paths)
      : std::runtime_error("ScannerInconsistencyBuffered"), unscannable_paths_(std::move(unscannable_paths)) {}
  const std::set<std::string>& unscannable_paths() const { return unscannable_paths_; }

 private:
  std::set<std::string> unscannable_paths_;
};

}  // namespace quarn

template <typename T>
  requires std::is_base_of_v<quarn::ScannedItem, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& item, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(item.to_string(), ctx);
  }
};
