/*
 * Checks a JSON parser that limits how deeply arrays and objects may nest. Text within the bound
 * must give the same value as the library's own parser; deeper or malformed text makes one
 * function throw and the other return a discarded value. The typed tests run for both the sorted
 * and the ordered JSON type.
 */
#include "os/bounded_json.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quarn::os {
namespace {

// Two levels give "[[]]".
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Two levels give {"a":{"a":1}}; the number inside adds no level.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(levels, '}');
}

template <typename Json>
class BoundedJsonTest : public ::testing::Test {};
using JsonKinds = ::testing::Types<nlohmann::json, nlohmann::ordered_json>;
TYPED_TEST_SUITE(BoundedJsonTest, JsonKinds);

TYPED_TEST(BoundedJsonTest, NestingUpToTheBoundParsesAsThePlainParserDoesAndDeeperOrMalformedIsRefused) {
  using Json = TypeParam;
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The bound itself is still accepted and one more level is not. The array inside an object is
  // refused because the object adds a level to an array already at the bound.
  const std::vector<Case> cases = {
      {"a number", "7", true},
      {"one array", "[1, 2]", true},
      {"mixed levels", R"({"a": [1, {"b": [true, null]}], "c": "x"})", true},
      {"arrays at the bound", nested_arrays(kMaximumJsonDepth), true},
      {"objects at the bound", nested_objects(kMaximumJsonDepth), true},
      {"arrays one level deeper", nested_arrays(kMaximumJsonDepth + 1), false},
      {"objects one level deeper", nested_objects(kMaximumJsonDepth + 1), false},
      {"a deep array inside an object", "{\"k\": " + nested_arrays(kMaximumJsonDepth) + "}", false},
      {"100000 opened arrays", std::string(100'000, '['), false},
      {"100000 closed arrays", nested_arrays(100'000), false},
      {"malformed", "{ not json", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_EQ(parse_bounded_json<Json>(c.text), Json::parse(c.text));
      EXPECT_EQ(parse_bounded_json_or_discarded<Json>(c.text), Json::parse(c.text));
    } else {
      // Excess depth and bad syntax raise the same exception type, so callers need one handler for
      // both.
      EXPECT_THROW(parse_bounded_json<Json>(c.text), nlohmann::json::parse_error);
      EXPECT_TRUE(parse_bounded_json_or_discarded<Json>(c.text).is_discarded());
    }
  }
}

// With a bound of 2, "[[1]]" has two levels and passes, while "[[[1]]]" has three and is refused.
TYPED_TEST(BoundedJsonTest, TheBoundCanBeNarrowed) {
  using Json = TypeParam;
  EXPECT_EQ(parse_bounded_json<Json>("[[1]]", 2), Json::parse("[[1]]"));
  EXPECT_THROW(parse_bounded_json<Json>("[[[1]]]", 2), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_bounded_json_or_discarded<Json>("[[[1]]]", 2).is_discarded());
}

// The plain JSON type would sort the keys and put "a" before "b" and "c" before "d".
TEST(BoundedOrderedJsonTest, KeepsTheKeysInTheirOrder) {
  EXPECT_EQ(parse_bounded_json<nlohmann::ordered_json>(R"({"b": 1, "a": {"d": 2, "c": 3}})").dump(),
            R"({"b":1,"a":{"d":2,"c":3}})");
}

}  // namespace
}  // namespace quarn::os
