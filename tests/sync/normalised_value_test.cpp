// The value storage that database values and preference values share, seen through both.
#include "db_model/db_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sync/preferences_manager.h"

namespace quarn {
namespace {

// Too large for a signed 64-bit integer, so it cannot be stored in the signed form that smaller
// numbers share.
constexpr std::uint64_t kLarge = std::numeric_limits<std::uint64_t>::max();

TEST(NormalisedValueStorage, EqualNumbersAreEqualWhateverTypeTheyWereGivenAs) {
  EXPECT_EQ(DBValue(std::uint64_t{5}), DBValue(std::int8_t{5}));
  EXPECT_EQ(PreferenceValue(std::uint64_t{5}), PreferenceValue(5));
  // Unsigned input that fits is kept as a signed 64-bit integer, which is why equal numbers
  // compare equal across types.
  EXPECT_TRUE(DBValue(std::uint32_t{5}).holds<std::int64_t>());
  EXPECT_TRUE(PreferenceValue(kLarge).is_large_unsigned());
  EXPECT_EQ(DBValue(kLarge).as_uint64(), kLarge);
  EXPECT_EQ(PreferenceValue(kLarge).uint64(), kLarge);
  // The two views differ when a number does not fit: a preference answers nullopt, while the
  // database value below throws.
  EXPECT_EQ(PreferenceValue(kLarge).int64(), std::nullopt);
  EXPECT_THROW(DBValue(kLarge).as_int64(), DBValueTypeError);
  EXPECT_EQ(DBValue(-1).non_negative_integer(), std::nullopt);
  EXPECT_EQ(PreferenceValue(-1).uint64(), std::nullopt);
  EXPECT_EQ(PreferenceValue(7).uint64(), 7u);
}

TEST(NormalisedValueStorage, EachKindKeepsItsOwnViews) {
  // A database has no truth values: they are stored as 0 or 1. A preference keeps its type.
  EXPECT_EQ(DBValue(true), DBValue(1));
  EXPECT_NE(PreferenceValue(true), PreferenceValue(1));
  EXPECT_EQ(PreferenceValue(true).type(), PreferenceType::BOOL);
  EXPECT_EQ(PreferenceValue(1).type(), PreferenceType::INTEGER);
  EXPECT_EQ(PreferenceValue(1.5f).type(), PreferenceType::FLOAT);
  EXPECT_EQ(PreferenceValue("x").type(), PreferenceType::TEXT);
  EXPECT_EQ(PreferenceValue().type(), std::nullopt);
  // An empty optional becomes the null value, whereas an optional holding false is a real value
  // and must not be taken for a missing one.
  EXPECT_EQ(PreferenceValue(std::optional<int>()), PreferenceValue());
  EXPECT_EQ(PreferenceValue(std::optional<bool>(false)).boolean(), false);
  EXPECT_EQ(DBValue(std::optional<bool>(true)), DBValue(1));
  EXPECT_TRUE(DBValue(std::optional<int>()).is_null());
  // 2.5 is exact in binary, so widening the float to double changes nothing and the comparison can
  // be exact.
  EXPECT_EQ(DBValue(2.5f).as_double(), 2.5);
  EXPECT_EQ(DBValue(std::string_view("t")).as_text(), "t");
  EXPECT_TRUE(DBValue(DBBlob{1, 2}).is_blob());
  EXPECT_EQ(PreferenceValue("t").text(), "t");
}

}  // namespace
}  // namespace quarn
