// The base of records that carry a tracking number (sync events): the number given at
// construction, or a new one.
//
// A value part of its owner; read by any thread that may read the owner.
#pragma once

#include <optional>
#include <utility>

#include "util/tracking_number/tracking_number.h"

namespace quarn::tracking_number {

class Trackable {
 public:
  explicit Trackable(std::optional<TrackingNumber> tracking_number = std::nullopt)
      : tracking_number_(tracking_number ? std::move(*tracking_number) : TrackingNumber::create()) {}

  const TrackingNumber& tracking_number() const { return tracking_number_; }

 protected:
  ~Trackable() = default;
  Trackable(const Trackable&) = default;
  Trackable& operator=(const Trackable&) = default;
  Trackable(Trackable&&) noexcept = default;
  Trackable& operator=(Trackable&&) noexcept = default;

  // For a record that takes over the tracking of a record it supersedes (the merged number).
  void replace_tracking_number(TrackingNumber tracking_number) { tracking_number_ = std::move(tracking_number); }

 private:
  TrackingNumber tracking_number_;
};

}  // namespace quarn::tracking_number

namespace quarn {
using tracking_number::Trackable;
}  // namespace quarn
