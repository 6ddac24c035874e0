// In a process of its own: nothing configures the tracking numbers before these checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/tracking_number/tracking_number.h"

namespace quarn::tracking_number {
namespace {

TEST(UnconfiguredTrackingNumberTest, EveryConstructionIsRefusedBeforeConfigure) {
  const std::string expected =
      "_TrackingNumberGenerator.configure() must be called before using the TrackingNumber framework";
  try {
    TrackingNumber::create();
    FAIL() << "a number was made before configure";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), expected);
  }
  EXPECT_THROW(TrackingNumber({42}), std::runtime_error);
}

}  // namespace
}  // namespace quarn::tracking_number
