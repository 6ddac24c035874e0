/*
 * Decides whether an upload is preflighted by reading the threshold, the two atomic flags and the
 * locked set one after the other, so the answer is no single snapshot and another thread may
 * outdate it at once.
 */
#include "sync/core/quarn_server_api/upload_preflight_state.h"

#include <fmt/format.h>

#include "log/log.h"

namespace quarn {

std::string upload_item_text(const UploadItem& item) {
  if (const auto* file = std::get_if<NewFileUploadItem>(&item)) {
    return fmt::format("('{}', '{}')", file->parent_id, file->name);
  }
  return fmt::format("'{}'", std::get<std::string>(item));
}

UploadPreflightState::UploadPreflightState(bool force_preflight_checks, std::uint64_t preflight_threshold)
    : threshold_(preflight_threshold), force_(force_preflight_checks) {}

bool UploadPreflightState::should_preflight(const UploadItem& item, std::uint64_t content_length,
                                            bool skip_during_retry) const {
  // With a threshold of 1000, a file of 1000 bytes gets past this line, while one of 999 does so
  // only when forcing and out of space both hold.
  if (content_length < threshold_ && !(is_forcing() && is_out_of_space())) return false;
  return !(skip_during_retry && is_passed(item));
}

bool UploadPreflightState::add_passed(const UploadItem& item) {
  std::lock_guard lock(mutex_);
  return passed_.insert(item).second;
}

void UploadPreflightState::remove_passed(const UploadItem& item) {
  std::lock_guard lock(mutex_);
  passed_.erase(item);
}

bool UploadPreflightState::is_passed(const UploadItem& item) const {
  std::lock_guard lock(mutex_);
  return passed_.contains(item);
}

std::size_t UploadPreflightState::passed_count() const {
  std::lock_guard lock(mutex_);
  return passed_.size();
}

void UploadPreflightState::sync_status_complete() {
  {
    std::lock_guard lock(mutex_);
    passed_.clear();
  }
  // The exchange returns the old value, so of several concurrent calls only one logs. The
  // out-of-space flag may stay set, since it counts only while forcing.
  if (force_.exchange(false, std::memory_order_acq_rel)) {
    QLOG_INFO(
        "Setting _force_preflight_check_on_uploads to False. Skipping of preflight checks will be based on content "
        "length");
  }
}

}  // namespace quarn
