// The upload preflight state of one server API facade: the size from which an upload is
// preflighted, the first sync's guard (forcing, on until the first COMPLETE status of the
// application), and the set of upload items whose preflight passed and whose upload has not
// succeeded yet.
//
// A preflight costs the service a second request per file, so a file below the threshold goes
// without one: what a preflight would refuse (a name in use, the account's space) the upload is
// refused for just as well, at the cost of at most the threshold in bytes sent for nothing. The one
// case where that waste repeats for every file is an account out of space, which a first sync of a
// large folder meets file after file: so while forcing, once an answer says the account has no room
// (`note_out_of_space`), every upload is preflighted, whatever its size, until an answer shows room
// again (`note_room`: a passed preflight or a finished upload). Files from the threshold on are
// always preflighted (their bytes are worth a request, and the preflight hands out their address).
//
//   UploadPreflightState state(/*force=*/true, 1048576);
//   if (state.should_preflight(item, length, skip_during_retry)) { ...; state.add_passed(item); }
//   ...upload...; state.remove_passed(item);
//
// An upload item is (parent id, name) for a new file and the file id for a new version.
//
// Threads: the executor threads upload concurrently and the status notification arrives on the
// poster's thread, so every member may be called from any thread. `mutex_` guards `passed_` and
// is held only for one set operation; the forcing flag is atomic and only ever goes from on to off;
// the out-of-space flag is atomic.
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

  // Whether an upload of `content_length` bytes runs a preflight first: from the threshold on (a
  // file of exactly the threshold is preflighted), and any upload while forcing with the account
  // out of space. With `skip_during_retry`, an item whose preflight passed before is not
  // preflighted again.
  bool should_preflight(const UploadItem& item, std::uint64_t content_length, bool skip_during_retry) const;

  // An answer to a preflight or an upload refused it for the account's space.
  void note_out_of_space() { out_of_space_.store(true, std::memory_order_release); }
  // A preflight passed or an upload finished: the account had room.
  void note_room() { out_of_space_.store(false, std::memory_order_release); }
  bool is_out_of_space() const { return out_of_space_.load(std::memory_order_acquire); }

  // Adds the item to the passed set; true when it was not in it yet.
  bool add_passed(const UploadItem& item);
  void remove_passed(const UploadItem& item);
  bool is_passed(const UploadItem& item) const;
  std::size_t passed_count() const;

  bool is_forcing() const { return force_.load(std::memory_order_acquire); }
  std::uint64_t preflight_threshold() const { return threshold_; }

  // The application reached COMPLETE: empties the passed set and switches forcing off for good
  // (logged once, when it was on); from then on only the threshold decides.
  void sync_status_complete();

 private:
  const std::uint64_t threshold_;
  std::atomic<bool> force_;
  std::atomic<bool> out_of_space_{false};
  mutable std::mutex mutex_;  // guards passed_
  std::set<UploadItem> passed_;
};

}  // namespace quarn
