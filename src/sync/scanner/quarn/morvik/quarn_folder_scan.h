// One listing of the children of one service folder, for the drive mode (which never lists the
// whole tree): every child as a NEW_STATE cloud scanned item with its state and sequence id, in the
// service's order.
//
// The service hands a folder's children out in pages of up to 1000 (offset and "total_count"); the
// listing asks page after page, each when the previous one has been handed out, until the
// children seen reach the total. Only then has it completed successfully; a failed page, a page
// that brings nothing before the total is reached, a total that changes between pages (the folder
// changed while it was listed, so an offset may have skipped a child) or an answer without a total
// ends it without success, so that the buffer above gives no deletes for a listing it could not
// trust.
//
// A child without a parent is given the root folder ("0") as parent; a web link is skipped (info
// "Skipping weblink item: {}"); a child the native-state source cannot use, like a failed page,
// ends the listing with the warning "Encountered QuarnAPIFailure in QuarnFolderScan: {}".
//
// Used on the monitor thread only; the facade and the native-state source are shared and
// thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/scanner/quarn/gen4/quarn_tree_scan.h"
#include "sync/scanner/quarn/quarn_scanned_item.h"
#include "sync/scanner/scan_buffer.h"

namespace quarn {

class QuarnServerAPI;

// A folder to list: its raw id and how urgent (a higher weight is listed first).
struct QuarnFolderScanInfo {
  std::string quarn_id;
  std::int64_t priority_weight = 0;

  bool operator==(const QuarnFolderScanInfo&) const = default;
};

// The fields asked for every child, in this order.
const std::vector<std::string>& folder_scan_fields();

class QuarnFolderScan final : public Scan {
 public:
  // `folder_id` must not be empty (TypeError).
  QuarnFolderScan(std::shared_ptr<const QuarnListingNativeStateSource> native_states,
                  std::shared_ptr<QuarnServerAPI> api, std::string folder_id);

  std::optional<ScannedItemPtr> next_item() override;
  bool has_completed_successfully() const { return completed_successfully_; }
  // Pages asked for so far.
  int pages_requested() const { return pages_requested_; }

 private:
  // Fetches the next page into `page_`; false (with the warning logged) when the listing ends
  // without success.
  bool fetch_page();
  ScannedItemPtr item_of(nlohmann::json child);

  const std::shared_ptr<const QuarnListingNativeStateSource> native_states_;
  const std::shared_ptr<QuarnServerAPI> api_;
  const std::string folder_id_;
  nlohmann::json page_ = nlohmann::json::array();
  std::size_t next_in_page_ = 0;
  std::int64_t offset_ = 0;                // the offset of the next page to ask for
  std::optional<std::int64_t> total_count_;  // as the first page said
  bool ended_ = false;
  bool completed_successfully_ = false;
  int pages_requested_ = 0;
};

}  // namespace quarn
