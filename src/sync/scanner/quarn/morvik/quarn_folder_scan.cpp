/*
 * Lists one folder's children page by page, fetching a page only when the previous one is used up.
 * next_item hands out one child at a time, and item_of turns its JSON into a scanned item. The
 * offset, the total and the current page carry over between calls. Any QuarnAPIFailure ends the
 * scan for good, and completed_successfully_ is set only when the offset has reached the total,
 * which tells a full listing from a broken one.
 */
#include "sync/scanner/quarn/morvik/quarn_folder_scan.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"

namespace quarn {

namespace {

constexpr std::string_view kRootFolderId = "0";

}  // namespace

const std::vector<std::string>& folder_scan_fields() {
  static const std::vector<std::string> fields = {
      "sha1",        "name",     "parent", "type",  "created_at", "modified_at",        "item_status",         "id",
      "sequence_id", "etag",     "lock",   "owned_by", "role",    "content_created_at", "content_modified_at", "size"};
  return fields;
}

QuarnFolderScan::QuarnFolderScan(std::shared_ptr<const QuarnListingNativeStateSource> native_states,
                                 std::shared_ptr<QuarnServerAPI> api, std::string folder_id)
    : native_states_(std::move(native_states)), api_(std::move(api)), folder_id_(std::move(folder_id)) {
  // Checks the member, since the parameter has been moved from by now.
  quarn_verify<TypeError>()(!folder_id_.empty(), "The folder id of a folder scan must be a non-empty text");
}

bool QuarnFolderScan::fetch_page() {
  try {
    // Counted before the call, so failed requests are included.
    ++pages_requested_;
    const QuarnResult result = api_->get_folder_info(folder_id_, true, folder_scan_fields(), offset_);
    if (!result.is_success()) {
      throw QuarnAPIFailure(nlohmann::json{{"failure_reason", std::string(result.failure_reason())},
                                           {"error_info", result.error_info()}},
                            fmt::format("Listing the folder {} from {} failed", folder_id_, offset_));
    }
    const nlohmann::json& answer = result.quarn_item_json();
    // An answer that is not an object yields end() too, so both cases fail in the check below.
    const auto entries = answer.is_object() ? answer.find("entries") : answer.end();
    if (entries == answer.end() || !entries->is_array()) {
      throw QuarnAPIFailure(answer, fmt::format("The listing of the folder {} holds no entries", folder_id_));
    }
    const auto total = answer.find("total_count");
    if (total == answer.end() || !total->is_number_integer()) {
      throw QuarnAPIFailure(answer, fmt::format("The listing of the folder {} does not say how many children it has",
                                                folder_id_));
    }
    const std::int64_t total_count = total->get<std::int64_t>();
    // The first page sets the total and later ones must agree. If 250 children became 249 between
    // pages, those after the removed one would move up a place and the next offset could skip one.
    if (total_count_ && *total_count_ != total_count) {
      throw QuarnAPIFailure(answer, fmt::format("The folder {} changed while it was listed ({} children, then {})",
                                                folder_id_, *total_count_, total_count));
    }
    total_count_ = total_count;
    // Without this an empty page would leave the offset where it is, and next_item would request
    // the same page forever.
    if (entries->empty() && offset_ < total_count) {
      throw QuarnAPIFailure(answer, fmt::format("The listing of the folder {} ended at {} of {} children", folder_id_,
                                                offset_, total_count));
    }
    page_ = *entries;
    next_in_page_ = 0;
    // Advances by what actually arrived, whatever the page size: 250 children in pages of 100 give
    // offsets 100, 200 and 250.
    offset_ += static_cast<std::int64_t>(page_.size());
    return true;
  } catch (const QuarnAPIFailure& failure) {
    QLOG_WARNING("Encountered QuarnAPIFailure in QuarnFolderScan: {}", failure.what());
    ended_ = true;
    return false;
  }
}

// No value means that the scan is over, while a null pointer stands for a skipped child and the
// caller should go on.
std::optional<ScannedItemPtr> QuarnFolderScan::next_item() {
  if (ended_) return std::nullopt;
  // A loop because a page may be empty: a folder without children fetches one page with total 0,
  // comes round again, finds 0 >= 0 and ends successfully.
  while (next_in_page_ >= page_.size()) {
    if (total_count_ && offset_ >= *total_count_) {
      ended_ = true;
      completed_successfully_ = true;
      return std::nullopt;
    }
    if (!fetch_page()) return std::nullopt;
  }
  nlohmann::json child = page_[next_in_page_++];
  try {
    return item_of(std::move(child));
  } catch (const QuarnAPIFailure& failure) {
    QLOG_WARNING("Encountered QuarnAPIFailure in QuarnFolderScan: {}", failure.what());
    ended_ = true;
    return std::nullopt;
  }
}

ScannedItemPtr QuarnFolderScan::item_of(nlohmann::json child) {
  if (!child.is_object()) throw QuarnAPIFailure(child, "A listed child is not an item");
  const auto parent = child.find("parent");
  // A missing parent, null, an empty object and an empty string all count as no parent, and the
  // child is placed in the root folder before its state is built.
  const bool no_parent = parent == child.end() || parent->is_null() || (parent->is_object() && parent->empty()) ||
                         (parent->is_string() && parent->get<std::string>().empty());
  if (no_parent) child["parent"] = {{"id", std::string(kRootFolderId)}};
  auto [state, sequence_id] = native_states_->build_native_state_from_listed_item(child);
  // No state means a weblink, which is passed over without ending the listing; a child without a
  // cloud id, below, does end it.
  if (!state) {
    QLOG_INFO("Skipping weblink item: {}", child.dump());
    return nullptr;
  }
  if (!state->has_native_id() || !std::holds_alternative<QuarnNativeID>(state->native_id())) {
    throw QuarnAPIFailure(child, "A listed child has no cloud native id");
  }
  return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE,
                                                  std::get<QuarnNativeID>(state->native_id()), std::move(state),
                                                  sequence_id);
}

}  // namespace quarn
