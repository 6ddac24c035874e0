/*
 * Exercises three small helpers: records that are changed by copying, constants that are told
 * apart by identity, and a wrapper that runs a callable and swallows chosen exception types.
 */
#include "desktop_utils/immutable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "desktop_utils/constant_object.h"
#include "desktop_utils/exception_utils.h"
#include "desktop_utils/errors.h"

namespace quarn {
namespace {

struct Record : Immutable<Record> {
  std::optional<std::string> name;
  std::optional<std::int64_t> size;
  bool is_deleted = false;
};

TEST(ImmutableTest, FieldsNotGivenHoldNoValueAndCopiesChangeOnlyTheNamedFields) {
  const Record original{.name = "a.txt"};
  EXPECT_EQ(original.size, std::nullopt);
  // The lambda edits a copy, which is why a const record can be the source: name carries over and
  // size becomes 10.
  Record changed = original.copy_with_changes([](Record& r) { r.size = 10; });
  EXPECT_EQ(changed.name, "a.txt");
  EXPECT_EQ(changed.size, 10);
  EXPECT_EQ(original.size, std::nullopt) << "the source stays as it was";
  auto shared = changed.share();
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*shared)>>);
  EXPECT_EQ(shared->size, 10);
  EXPECT_EQ(original.copy().name, "a.txt");
}

// Both constants carry the same text, so a comparison by name would wrongly make them equal.
inline constexpr ConstantObject NOT_SET{"NOT_SET"};
inline constexpr ConstantObject ALSO_NOT_SET{"NOT_SET"};

TEST(ConstantObjectTest, ComparesByIdentityAndPrintsItsName) {
  EXPECT_TRUE(NOT_SET == NOT_SET);
  EXPECT_FALSE(NOT_SET == ALSO_NOT_SET);
  EXPECT_EQ(fmt::format("{}", NOT_SET), "NOT_SET");
  EXPECT_EQ(NOT_SET.debug_form(), "ConstantObject(\"NOT_SET\")");
}

TEST(SuppressExceptionsTest, SwallowsTheListedTypesOnly) {
  bool after = false;
  // With no types listed, a runtime_error is swallowed. For a callable returning void, the bool
  // tells whether it finished.
  EXPECT_FALSE(suppress_exceptions([] { throw std::runtime_error("x"); }));
  EXPECT_TRUE(suppress_exceptions<ValueError>([&] { after = true; }));
  EXPECT_TRUE(after);
  // A callable with a result gives an optional, which is empty after a swallowed exception.
  auto none = suppress_exceptions<KeyError, ValueError>([]() -> int { throw ValueError("bad"); });
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(suppress_exceptions<ValueError>([] { return 4; }), 4);
  EXPECT_THROW(suppress_exceptions<KeyError>([] { throw ValueError("passes through"); }), ValueError);
}

}  // namespace
}  // namespace quarn
