// The upload preflight state of one server API facade: whether every upload is preflighted
// (forcing, on until the first COMPLETE status of the application), the size from which an upload
// is preflighted anyway, and the set of upload items whose preflight passed and whose upload has
// not succeeded yet.
//
//   UploadPreflightState state(/*force=*/true, 1048576);
//   if (state.should_preflight(item, length, skip_during_retry)) { ...; state.add_passed(item); }
//   ...upload...; state.remove_passed(item);
//
// An upload item is (parent id, name) for a new file and the file id for a new version.
//
// Threads: the executor threads upload concurrently and the status notification arrives on the
// poster's thread, so every member may be called from any thread. `mutex_` guards `passed_` and
// is held only for one set operation; the forcing flag is atomic and only ever goes from on to off.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <variant>

namespace quarn {

struct NewFileUploadItem {
  std::string parent_id;
  std::string name;
  auto operator<=>(const NewFileUploadItem&) const = default;
};

// A new file, or the id of a file that gets a new version.
using UploadItem = std::variant<NewFileUploadItem, std::string>;

// "('<parent id>', '<name>')" or "'<file id>'".
std::string upload_item_text(const UploadItem& item);

class UploadPreflightState {
 public:
  UploadPreflightState(bool force_preflight_checks, std::uint64_t preflight_threshold);
  UploadPreflightState(const UploadPreflightState&) = delete;
  UploadPreflightState& operator=(const UploadPreflightState&) = delete;

  // Whether an upload of `content_length` bytes runs a preflight first: always while forcing; else
  // from the threshold on (a file of exactly the threshold is preflighted). With
  // `skip_during_retry`, an item whose preflight passed before is not preflighted again.
  bool should_preflight(const UploadItem& item, std::uint64_t content_length, bool skip_during_retry) const;

  // Adds the item to the passed set; true when it was not in it yet.
  bool add_passed(const UploadItem& item);
  void remove_passed(const UploadItem& item);
  bool is_passed(const UploadItem& item) const;
  std::size_t passed_count() const;

  bool is_forcing() const { return force_.load(std::memory_order_acquire); }
  std::uint64_t preflight_threshold() const { return threshold_; }

  // The application reached COMPLETE: empties the passed set and switches forcing off for good
  // (logged once, when it was on).
  void sync_status_complete();

 private:
  const std::uint64_t threshold_;
  std::atomic<bool> force_;
  mutable std::mutex mutex_;  // guards passed_
  std::set<UploadItem> passed_;
};

}  // namespace quarn
