/*
 * Checks two families of enumerations that macros generate. The first family has plain values as
 * members, iterates them in the order of their names and can extend another enumeration. The
 * second yields distinct enum types that iterate in declaration order and carry a separate value
 * for each member. Lookups by name or value in both families return an empty optional when nothing
 * matches, so the tests compare with std::nullopt instead of catching exceptions.
 */
#include "desktop_utils/enum.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {
namespace {

// SECOND is declared before FIRST on purpose: a listing in declaration order would then fail the
// iteration test.
struct ButtonResponse {
  QUARN_ENUM_MEMBERS(std::string_view, SECOND, FIRST)
  static bool is_first(std::string_view v) { return v == FIRST; }  // a function, not a member
};

// Names without a value stand for themselves. The mixed case matters for the order: capital
// letters have lower code points than small ones, so "cancel" comes after "ThirdButton".
QUARN_ENUM(DialogButton, std::string_view, ThirdButton, DefaultButton, SecondButton, cancel, Apply);
QUARN_ENUM(ItemType, int, (FOLDER, 1), (FILE, 0));
// ALIAS has the highest value but the first name, so sorting by value or appending to the
// inherited members would give another order than the expected 3, 0, 1, 2.
QUARN_ENUM_EXTENDS(LocalItemType, ItemType, (SYMLINK, 2), (ALIAS, 3));
// A member of the same name replaces the inherited one.
QUARN_ENUM_EXTENDS(RenumberedItemType, ItemType, (FILE, 7));

template <typename E>
std::vector<typename E::enum_value_type> iterate() {
  // Copies the values into a vector so that gtest can compare and print them as a whole.
  std::vector<typename E::enum_value_type> values;
  for (const auto& value : enum_values<E>()) values.push_back(value);
  return values;
}

TEST(EnumTest, IterationFollowsTheCodePointOrderOfTheNames) {
  EXPECT_EQ(iterate<ButtonResponse>(), (std::vector<std::string_view>{"FIRST", "SECOND"}));
  EXPECT_EQ(iterate<DialogButton>(),
            (std::vector<std::string_view>{"Apply", "DefaultButton", "SecondButton", "ThirdButton", "cancel"}));
  EXPECT_EQ(iterate<ItemType>(), (std::vector<int>{0, 1}));  // FILE before FOLDER

  // Pairing the members with results in iteration order gives the first result to FIRST.
  std::vector<std::string> results{"yes", "no"};
  std::map<std::string_view, std::string> paired;
  for (std::size_t i = 0; i < enum_size<ButtonResponse>(); ++i) paired[enum_values<ButtonResponse>()[i]] = results[i];
  EXPECT_EQ(paired[ButtonResponse::FIRST], "yes");
}

TEST(EnumTest, InheritedMembersAreMergedIntoTheOrder) {
  EXPECT_EQ(iterate<LocalItemType>(), (std::vector<int>{3, 0, 1, 2}));  // ALIAS FILE FOLDER SYMLINK
  EXPECT_EQ(LocalItemType::FILE, 0);
  EXPECT_EQ(enum_size<LocalItemType>(), 4u);
  EXPECT_TRUE(enum_contains<LocalItemType>(1));
  EXPECT_FALSE(enum_contains<ItemType>(2));

  // FILE now has 7 and still precedes FOLDER with 1, since the names decide the order. The
  // inherited value 0 is gone along with the member it belonged to.
  EXPECT_EQ(iterate<RenumberedItemType>(), (std::vector<int>{7, 1}));
  EXPECT_EQ(enum_name<RenumberedItemType>(7), "FILE");
  EXPECT_FALSE(enum_contains<RenumberedItemType>(0));
}

TEST(EnumTest, DuplicateValuesAreRefused) {
  // The helper is called directly on entry arrays, because a repeat inside a declared enumeration
  // would stop this test from compiling. Here A and C share the value 1.
  constexpr std::array<EnumEntry<int>, 3> repeated{{{"A", 1}, {"B", 2}, {"C", 1}}};
  constexpr std::array<EnumEntry<int>, 2> distinct{{{"A", 1}, {"B", 2}}};
  static_assert(!enum_detail::has_unique_values(repeated));
  static_assert(enum_detail::has_unique_values(distinct));
  // An enumeration that declares a repeat does not compile (see compile_fail/enum_duplicate_value.cpp).
}

TEST(EnumTest, FunctionsAreNotMembersAndLookupsWork) {
  EXPECT_EQ(enum_size<ButtonResponse>(), 2u);
  EXPECT_TRUE(ButtonResponse::is_first("FIRST"));
  EXPECT_TRUE(enum_contains<ButtonResponse>(std::string("SECOND")));
  EXPECT_FALSE(enum_contains<ButtonResponse>("is_first"));
  EXPECT_EQ(enum_name<ItemType>(1), "FOLDER");
  // An unknown value has no name, while enum_label falls back to the value as text, so 9 becomes
  // "9".
  EXPECT_EQ(enum_name<ItemType>(9), std::nullopt);
  EXPECT_EQ(enum_label<ItemType>(0), "FILE");
  EXPECT_EQ(enum_label<ItemType>(9), "9");
  EXPECT_EQ(enum_from_name<ItemType>("FOLDER"), 1);
  EXPECT_EQ(enum_from_name<ItemType>("folder"), std::nullopt);
  // Being a static_assert, this also requires the sorted entries to be available at compile time.
  static_assert(enum_entries<ItemType>()[0].name == "FILE");
}

}  // namespace

QUARN_INT_ENUM34(TimeInterval, (MINUTE, 60), (HOUR, 3600), (DAY, 86400));
// MAC gives no value, so its own name becomes its value. WINDOWS has a value that differs from its
// name, which lets the tests tell the two lookups apart.
QUARN_TEXT_ENUM34(Platform, (WINDOWS, "Windows"), MAC, (UNKNOWN, "Unknown"));
QUARN_AUTO_NAME_ENUM34(Mode, SAFE, FAST);
QUARN_ENUM34(Colour, (RED, 1), (GREEN, 2));

namespace {

TEST(Enum34Test, MembersIterateInDeclarationOrderWithNamesAndValues) {
  EXPECT_EQ(std::vector<TimeInterval>(enum_values<TimeInterval>().begin(), enum_values<TimeInterval>().end()),
            (std::vector<TimeInterval>{TimeInterval::MINUTE, TimeInterval::HOUR, TimeInterval::DAY}));
  EXPECT_EQ(enum_value(TimeInterval::HOUR), 3600);
  EXPECT_EQ(2 * enum_value(TimeInterval::MINUTE), 120);
  EXPECT_EQ(enum_name(TimeInterval::DAY), "DAY");
  EXPECT_EQ(enum_value(Platform::MAC), "MAC");
  EXPECT_EQ(enum_value(Mode::FAST), "FAST");
  EXPECT_EQ(enum_from_value<Platform>("Windows"), Platform::WINDOWS);
  EXPECT_EQ(enum_from_value<TimeInterval>(61), std::nullopt);
  EXPECT_EQ(enum_from_name<Colour>("GREEN"), Colour::GREEN);
}

TEST(Enum34Test, MembershipAcceptsMembersAndEqualValues) {
  EXPECT_TRUE(enum_contains<Platform>("MAC"));
  EXPECT_TRUE(enum_contains<Platform>(std::string("Windows")));
  EXPECT_FALSE(enum_contains<Platform>("WINDOWS"));  // a name is not a value
  EXPECT_TRUE(enum_contains<Platform>(Platform::UNKNOWN));
  // The cast produces a value of the enum type that none of the three members has, so having the
  // right type is not enough for membership.
  EXPECT_FALSE(enum_contains<Platform>(static_cast<Platform>(17)));
  EXPECT_TRUE(enum_contains<TimeInterval>(86400));
  EXPECT_FALSE(enum_contains<TimeInterval>(86401));
}

// Each row pairs the computed forms with the expected ones. TimeInterval and Platform print their
// value, Mode and Colour print type and member. The debug form leaves the value out where no_value
// is true, and a number without a member, such as 9, is shown as Colour(9).
TEST(Enum34Test, TextAndDebugForms) {
  struct Case {
    std::string text, debug;
    bool no_value;
  };
  std::vector<std::pair<Case, Case>> cases = {
      {{fmt::format("{}", TimeInterval::HOUR), enum_debug_form(TimeInterval::HOUR), no_value(TimeInterval::HOUR)},
       {"3600", "<TimeInterval.HOUR: 3600>", false}},
      {{fmt::format("{}", Platform::WINDOWS), enum_debug_form(Platform::WINDOWS), no_value(Platform::WINDOWS)},
       {"Windows", "<Platform.WINDOWS: \"Windows\">", false}},
      {{fmt::format("{}", Platform::MAC), enum_debug_form(Platform::MAC), no_value(Platform::MAC)},
       {"MAC", "<Platform.MAC>", true}},
      {{fmt::format("{}", Mode::SAFE), enum_debug_form(Mode::SAFE), no_value(Mode::SAFE)},
       {"Mode.SAFE", "<Mode.SAFE>", true}},
      {{fmt::format("{}", Colour::RED), enum_debug_form(Colour::RED), no_value(Colour::RED)},
       {"Colour.RED", "<Colour.RED: 1>", false}},
      {{fmt::format("{}", static_cast<Colour>(9)), enum_debug_form(static_cast<Colour>(9)), false},
       {"Colour(9)", "<Colour(9)>", false}},
  };
  for (const auto& [actual, expected] : cases) {
    EXPECT_EQ(actual.text, expected.text);
    EXPECT_EQ(actual.debug, expected.debug);
    EXPECT_EQ(actual.no_value, expected.no_value) << expected.text;
  }
  // Width and alignment apply to the finished text: the three letters of MAC get five blanks in
  // front to fill eight columns.
  EXPECT_EQ(fmt::format("[{:>8}]", Platform::MAC), "[     MAC]");
}

}  // namespace
}  // namespace quarn
