// The user-visible application status with its ordered flags, and the notification that
// announces each change of it.
//
// SyncAppStatusDetail holds one flag per status (SETUP has none) in PRIORITY ORDER: LOGGED_OUT,
// ERROR, PAUSED, OFFLINE, IN_PROGRESS, SCANNING, COMPLETE. The application status component keeps
// its own copy, sets and clears flags as events arrive, and posts a SyncAppStatusNotification
// whenever the first set flag (its current status) changes. Values; any thread may read them.
#pragma once

#include "util/sync_app_status_value.h"
#include "util/notification.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quarn {

class SyncAppStatusDetail {
 public:
  using Entry = std::pair<std::string_view, bool>;
  static constexpr std::size_t kFlags = 7;

  constexpr explicit SyncAppStatusDetail(std::array<Entry, kFlags> flags) : flags_(flags) {}

  // The flag of `status`; no value for SETUP and for texts that are no status.
  std::optional<bool> flag(std::string_view status) const;
  // Sets the flag of `status`; fails an assertion for a status without a flag.
  void set_flag(std::string_view status, bool value);
  // The flag values in priority order.
  std::vector<bool> flag_values() const;
  // The first status whose flag is set; SETUP when none is.
  std::string_view first_set_status() const;

  auto begin() const { return flags_.begin(); }
  auto end() const { return flags_.end(); }
  friend bool operator==(const SyncAppStatusDetail&, const SyncAppStatusDetail&) = default;

 private:
  std::array<Entry, kFlags> flags_;
};

inline constexpr SyncAppStatusDetail DEFAULT_SYNC_APP_STATUS_DETAIL{{{
    {SyncAppStatusValue::LOGGED_OUT, true},
    {SyncAppStatusValue::ERROR, false},
    {SyncAppStatusValue::PAUSED, false},
    {SyncAppStatusValue::OFFLINE, false},
    {SyncAppStatusValue::IN_PROGRESS, false},
    {SyncAppStatusValue::SCANNING, false},
    {SyncAppStatusValue::COMPLETE, false},
}}};

// Announces the status the user sees. Two notifications are equal when their current statuses
// are; the hash agrees with that equality.
class SyncAppStatusNotification : public NotificationType<SyncAppStatusNotification> {
 public:
  static constexpr std::string_view class_name = "SyncAppStatusNotification";

  // Fails an assertion unless the current status is SETUP or its flag is set in the detail.
  explicit SyncAppStatusNotification(SyncAppStatusDetail status_detail = DEFAULT_SYNC_APP_STATUS_DETAIL,
                                     std::string_view current_status = SyncAppStatusValue::LOGGED_OUT);

  const SyncAppStatusDetail& status_detail() const { return status_detail_; }
  std::string_view current_status() const { return current_status_; }

  // For SETUP, whether the current status is SETUP; for any other status, its flag. A text that
  // is no SyncAppStatusValue fails an assertion.
  bool status_has(std::string_view status) const;

  auto fields() const { return std::tie(current_status_); }
  std::string to_string() const override;

 private:
  SyncAppStatusDetail status_detail_;
  std::string_view current_status_;  // a member of SyncAppStatusValue (static storage)
};

}  // namespace quarn
