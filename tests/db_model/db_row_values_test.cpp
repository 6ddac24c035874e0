/*
 * Checks that a row gives back exactly what was put in, whichever way it was filled: through a
 * per-column callback, a Builder, a copy or move, or later changes. Most tests fill a row from
 * every_kind(), change it or copy it, then turn it back into plain values with values_of() and
 * compare those. Because the sample list has a fixed order, tests pick a kind of value by its
 * index. Column numbers and row sizes past the limits must raise exceptions.
 */
#include "db_model/db_row_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarn {
namespace {

// Every kind of value a row holds, with texts and blobs of several lengths (none, one holding a
// zero byte, one longer than a slot).
std::vector<DBValue> every_kind() {
  // Positions matter to the tests below: 0 is NULL, 4 the empty text, 5 the text with a zero byte,
  // 6 the hundred-character text, 8 the three-byte blob. Insert new kinds at the end to keep these
  // indexes valid.
  return {DBValue(),
          DBValue(std::int64_t{-5}),
          DBValue(std::uint64_t{18446744073709551615u}),
          DBValue(0.25),
          DBValue(std::string()),
          DBValue(std::string("a\0b", 3)),
          DBValue(std::string(100, 'x')),
          DBValue(DBBlob{}),
          DBValue(DBBlob{0, 1, 255}),
          DBValue(std::int64_t{0})};
}

DBRowValues row_of(const std::vector<DBValue>& values) {
  return DBRowValues(values.size(), [&](std::size_t i) { return DBValueView(values[i]); });
}

std::vector<DBValue> values_of(const DBRowValues& row) {
  std::vector<DBValue> values;
  for (std::size_t i = 0; i < row.size(); ++i) values.push_back(row.value(i));
  return values;
}

TEST(DBRowValues, HoldsEveryKindOfValueAsGiven) {
  const auto values = every_kind();
  const DBRowValues row = row_of(values);
  ASSERT_EQ(row.size(), values.size());
  EXPECT_EQ(values_of(row), values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row.view(i).value(), values[i]);
  }
}

TEST(DBRowValues, ABuilderHoldsWhatItWasGivenInAnyOrderAndNullElsewhere) {
  const auto values = every_kind();
  DBRowValues::Builder builder(values.size() + 2);
  // Backwards, leaving the last two columns unset, and the first one given twice.
  builder.set(0, DBValueView(DBValue(std::string(40, 'z'))));
  // The decrement sits in the condition so that the unsigned index runs from 9 down to 0 and stops
  // without wrapping. Column 0 is therefore written last, replacing the forty-character text set
  // above with NULL.
  for (std::size_t i = values.size(); i-- > 0;) builder.set(i, DBValueView(values[i]));
  const DBRowValues row = builder.finish();
  ASSERT_EQ(row.size(), values.size() + 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row.value(i), values[i]);
  }
  EXPECT_TRUE(row.view(values.size()).is_null());
  EXPECT_TRUE(row.view(values.size() + 1).is_null());
  EXPECT_EQ(DBRowValues(row), row);

  DBRowValues::Builder nothing(3);
  EXPECT_EQ(nothing.finish(), DBRowValues(3));
  DBRowValues::Builder small(2);
  // Columns of a two-column builder are 0 and 1, so 2 is the first one refused.
  EXPECT_THROW(small.set(2, DBValueView(DBValue(1))), std::out_of_range);
  EXPECT_THROW(DBRowValues::Builder(65), std::length_error);
}

TEST(DBRowValues, ARowOfNoValuesIsNullEverywhere) {
  const DBRowValues empty(4);
  EXPECT_EQ(empty.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(empty.view(i).is_null());
  EXPECT_EQ(row_of({DBValue(), DBValue()}).value(1), DBValue());
  EXPECT_THROW((void)empty.view(4), std::out_of_range);
}

TEST(DBRowValues, CopiesAndMovesAreIndependentOfTheOriginal) {
  const auto values = every_kind();
  DBRowValues original = row_of(values);
  DBRowValues copy = original;
  // Column 6 holds the hundred-character text, so a copy that shared its storage would show the
  // change.
  original.set(6, DBValue("changed"));
  EXPECT_EQ(values_of(copy), values);
  EXPECT_EQ(original.value(6), DBValue("changed"));

  DBRowValues moved = std::move(copy);
  EXPECT_EQ(values_of(moved), values);
  copy = moved;  // a moved-from row can be given a value again
  EXPECT_EQ(values_of(copy), values);
  // Self-assignment must not free the contents before copying them.
  copy = copy;
  EXPECT_EQ(values_of(copy), values);
}

TEST(DBRowValues, SettingColumnsKeepsTheOthersAndTheLastValueGivenWins) {
  const auto values = every_kind();
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, DBValue>> given;
  };
  const std::vector<Case> cases = {
      {"a longer text", {{4, DBValue(std::string(40, 'y'))}}},
      {"a shorter text", {{6, DBValue("z")}}},
      {"text to integer and back", {{5, DBValue(7)}, {0, DBValue("was null")}}},
      {"everything to NULL", {{0, DBValue()}, {1, DBValue()}, {2, DBValue()}, {3, DBValue()}, {4, DBValue()},
                              {5, DBValue()}, {6, DBValue()}, {7, DBValue()}, {8, DBValue()}, {9, DBValue()}}},
      {"one column twice", {{8, DBValue("first")}, {8, DBValue("second")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBRowValues row = row_of(values);
    // The argument k counts the changes, not the columns; the column comes from the returned pair.
    // The views refer to c.given, which outlives the call.
    row.set_many(c.given.size(), [&](std::size_t k) {
      return std::pair<std::size_t, DBValueView>(c.given[k].first, DBValueView(c.given[k].second));
    });
    std::vector<DBValue> expected = values;
    // Applied in order, so a repeated column ends with its later value: 8 becomes "first", then
    // "second".
    for (const auto& [column, value] : c.given) expected[column] = value;
    EXPECT_EQ(values_of(row), expected);
  }
}

TEST(DBRowValues, AColumnCanBeSetFromTheRowsOwnValues) {
  DBRowValues row = row_of({DBValue("left"), DBValue(std::string(50, 'r'))});
  const DBValueView left = row.view(0);
  const DBValueView right = row.view(1);
  // Swaps the two columns using views into the row being changed. Writing column 0 before reading
  // "left" would lose that text, so both have to be read before either is overwritten.
  row.set_many(2, [&](std::size_t k) { return std::pair<std::size_t, DBValueView>(k, k == 0 ? right : left); });
  EXPECT_EQ(row.value(0), DBValue(std::string(50, 'r')));
  EXPECT_EQ(row.value(1), DBValue("left"));
}

TEST(DBRowValues, ColumnsOutsideTheRowAreRefused) {
  DBRowValues row(2);
  EXPECT_THROW(row.set(2, DBValue(1)), std::out_of_range);
  EXPECT_THROW(DBRowValues(65, [](std::size_t) { return DBValueView(); }), std::length_error);
}

}  // namespace
}  // namespace quarn
