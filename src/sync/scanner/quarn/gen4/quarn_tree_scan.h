// One walk of the cloud tree under the sync root for the mirror mode's full listing: first the
// root, then every listed item, read from the listing fetched at the first item after the root.
//
// Fetching pages until the service says the listing is complete (a page names "next_marker" while
// more follow, and the last says "complete"); a page with neither ends the walk without success,
// so that no deletes follow a listing the service cut short. Each page is parsed as it arrives into
// a spool on disk (quarn_listing_spool.h), so a listing of a large account is never one document in
// memory. A page is tried at most `kMaxNumberOfGatRetries` times: a TRANSIENT_ERROR answer is tried
// again through the answer's "self" link when that link is https on the configured API host and
// port without user information (the canonical endpoint otherwise, so that the access token never
// goes to a host an answer names), or through the previous attempt's link; a transient failure with
// no link ever seen, any other failure, or the last attempt, ends the walk without success. The
// failure is kept (`failure()`), so the scan buffer can tell a root that is gone from a passing
// fault.
//
// A listed item the client cannot use (no name, the root itself, its own parent, a wrong value
// type) is skipped with a warning, and so is every item listed below it; the rest of the listing
// is used. The skipped ids are kept (`skipped_items()`) so that the scan buffer does not take the
// skipped items for deletes.
//
// Used on the monitor thread only; the facade is shared and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "sync/core/quarn_result.h"
#include "sync/scanner/quarn/gen4/quarn_listing_spool.h"
#include "sync/scanner/quarn/quarn_scanned_item.h"
#include "sync/scanner/scan_buffer.h"

namespace quarn {

class QuarnServerAPI;

// What the listing needs of the mirror mode's cloud native-state builder; the adapters implement
// it. Any thread.
class QuarnListingNativeStateSource {
 public:
  virtual ~QuarnListingNativeStateSource() = default;
  virtual NativeStatePtr root_native_state() const = 0;
  // The state of a listed item and its sequence id; a null state for an item the listing skips
  // (a web link). Raises QuarnAPIFailure for an item that cannot be used.
  virtual std::pair<NativeStatePtr, std::int64_t> build_native_state_from_listed_item(
      const nlohmann::json& item) const = 0;
};

// Whether the listing may follow `url` with the access token: https, no user information, and the
// host and port of `api_url` (ports default to 443; hosts compare without regard to case).
bool is_same_api_host(const std::string& url, const std::string& api_url);

struct QuarnTreeScanOptions {
  std::shared_ptr<const QuarnListingNativeStateSource> native_states;
  std::shared_ptr<QuarnServerAPI> api;
  // The configured API address (`api.url`), whose host alone may be followed.
  std::string api_url;
  // Where the spool's unnamed file is made.
  std::filesystem::path spool_folder;
};

class QuarnTreeScan final : public Scan {
 public:
  static constexpr int kMaxNumberOfGatRetries = 20;

  explicit QuarnTreeScan(QuarnTreeScanOptions options, int max_attempts = kMaxNumberOfGatRetries);

  std::optional<ScannedItemPtr> next_item() override;
  bool has_completed_successfully() const { return completed_successfully_; }
  // The last failed answer of a walk that ended without success (none for a cut-short listing or
  // a broken item).
  const std::optional<QuarnResult>& failure() const { return failure_; }
  // Requests sent so far.
  int attempts() const { return attempts_; }

  // What the walk skipped: the ids of listed items that could not be used, with the items listed
  // below them, and whether an unusable item named no id at all (then any known item may be it).
  struct SkippedItems {
    std::unordered_set<std::string> ids;
    bool some_without_id = false;
  };
  const SkippedItems& skipped_items() const { return skipped_; }

 private:
  // Fetches every page into the spool; false when the listing could not be completed.
  bool fetch_listing();
  // One page, tried up to the limit; false on failure.
  bool fetch_page(std::optional<std::string>& marker, bool& complete);
  // Records a listed item that is not handed out.
  void skip(const nlohmann::json& listed, std::string_view why);

  QuarnTreeScanOptions options_;
  const int max_attempts_;
  std::string root_raw_id_;
  bool root_handed_out_ = false;
  bool fetched_ = false;
  bool ended_ = false;
  bool completed_successfully_ = false;
  int attempts_ = 0;
  std::optional<QuarnResult> failure_;
  std::unique_ptr<QuarnListingSpool> spool_;
  SkippedItems skipped_;
};

}  // namespace quarn
