/*
 * Runs the checks of quarn_verify with failing and passing operands and compares the text of the
 * resulting exception. A table covers the checks one by one; later tests look at type names,
 * wrapped messages, caller-built exceptions, membership, mixed signedness and callables. Failing
 * calls go through message_of, which hands the checker to a lambda and returns the exception text.
 * Passing calls carry a counting probe and a template that cannot be formatted, so needless
 * formatting would show up.
 */
#include "desktop_utils/quarn_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

// Counts how often fmt formats it, to show that passing checks format nothing.
struct FormatProbe {
  // Shared by all probes, because the formatter has no object of the test to report to; the table
  // loop sets it to zero before each passing call.
  static inline int formatted = 0;
};

// Polymorphic through its destructor, so a Circle seen as a Shape& can still be reported as a
// Circle.
struct Shape {
  virtual ~Shape() = default;
};
struct Circle : Shape {};
struct Square : Shape {};

void free_function() {}

}  // namespace
}  // namespace quarn

// A specialisation has to be declared in a namespace that encloses the template, which is why
// quarn is closed before it and reopened after it. Parsing of format specs is inherited from the
// string_view formatter.
template <>
struct fmt::formatter<quarn::FormatProbe> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::FormatProbe&, FormatContext& ctx) const {
    ++quarn::FormatProbe::formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// One row: the call that must fail, its text, and the call that must pass. The passing call is
// null for a check that cannot pass.
struct CheckCase {
  std::string check;
  std::function<void(const Verifier<ValueError>&)> failing;
  // A text that starts with "<" or is just "0x" is compared as a prefix, because an address
  // follows.
  std::string expected_message;
  std::function<void(const Verifier<ValueError>&)> passing;
};

// Returns the ValueError text of a failing check, or records a test failure and returns an empty
// string when the check passes. Any other exception type escapes to the test.
std::string message_of(const std::function<void(const Verifier<ValueError>&)>& check) {
  try {
    check(quarn_verify<ValueError>());
  } catch (const ValueError& error) {
    return error.what();
  }
  ADD_FAILURE() << "the check did not raise";
  return {};
}

// Every check, failing and passing, with the caller's extended message and parameter after the
// check's own operands. The passing call gets a template with more placeholders than parameters and
// a probe parameter: it must format nothing.
TEST(QuarnVerifyTest, EveryCheckBuildsItsTextInOperandOrderAndPassesWithoutFormatting) {
  Circle circle;
  // Hides the concrete type behind the base, so the instance checks have to find Circle at run
  // time.
  Shape& shape = circle;
  std::shared_ptr<Shape> no_shape;
  std::optional<int> none;
  std::optional<int> seven = 7;
  std::function<void()> empty_function;
  std::vector<int> numbers{1, 2};
  std::vector<int> nothing;
  FormatProbe probe;
  // Four placeholders meet a single probe parameter in the passing calls, so any attempt to format
  // would throw even before the probe count is looked at.
  const std::string bad = "{} {} {} {}";

  // In the failing rows "why {}" and "x" become "why x" after the check's own text. The two checks
  // with "or equal" take the bound first: less_than_or_equal(10, 12) reports 12 against 10, and
  // its passing row uses 10 and 10 to cover equality. The word template before is_instance is
  // required because v has a deduced type.
  const std::vector<CheckCase> cases = {
      {"call", [](auto& v) { v(false, "why {}", "x"); }, "why x", [&](auto& v) { v(true, bad, probe); }},
      {"true_", [](auto& v) { v.true_(false, "why {}", "x"); }, "why x",
       [&](auto& v) { v.true_(true, bad, probe); }},
      {"false_", [](auto& v) { v.false_(true, "why {}", "x"); }, "why x",
       [&](auto& v) { v.false_(false, bad, probe); }},
      {"is_none", [&](auto& v) { v.is_none(seven, "why {}", "x"); }, "7 is not None. why x",
       [&](auto& v) { v.is_none(none, bad, probe); }},
      {"is_not_none", [&](auto& v) { v.is_not_none(none, "why {}", "x"); }, "Unexpected None. why x",
       [&](auto& v) { v.is_not_none(seven, bad, probe); }},
      {"equal", [](auto& v) { v.equal(1, 2, "why {}", "x"); }, "1 is not equal to 2. why x",
       [&](auto& v) { v.equal(2, 2u, bad, probe); }},
      {"not_equal", [](auto& v) { v.not_equal(3, 3, "why {}", "x"); }, "3 is equal to 3. why x",
       [&](auto& v) { v.not_equal(3, 4, bad, probe); }},
      {"less_than", [](auto& v) { v.less_than(3, 2, "why {}", "x"); }, "3 is not lower than 2. why x",
       [&](auto& v) { v.less_than(2, 3, bad, probe); }},
      {"less_than_or_equal", [](auto& v) { v.less_than_or_equal(10, 12, "why {}", "x"); },
       "12 is not lower than nor equal to 10. why x", [&](auto& v) { v.less_than_or_equal(10, 10, bad, probe); }},
      {"greater_than_or_equal", [](auto& v) { v.greater_than_or_equal(0, -1, "why {}", "x"); },
       "-1 is not greater than nor equal to 0. why x",
       [&](auto& v) { v.greater_than_or_equal(0, 0, bad, probe); }},
      {"is_instance", [&](auto& v) { v.template is_instance<Square>(shape, "why {}", "x"); },
       "<quarn::(anonymous namespace)::Circle object at ", [&](auto& v) { v.template is_instance<Circle>(shape, bad, probe); }},
      {"is_instance_or_none", [&](auto& v) { v.template is_instance_or_none<Square>(&shape, "why {}", "x"); },
       "0x", [&](auto& v) { v.template is_instance_or_none<Square>(no_shape, bad, probe); }},
      {"is_in", [&](auto& v) { v.is_in(3, numbers, "why {}", "x"); }, "3 is not in [1, 2]. why x",
       [&](auto& v) { v.is_in(2, numbers, bad, probe); }},
      {"is_not_in", [&](auto& v) { v.is_not_in(2, numbers, "why {}", "x"); }, "2 is in [1, 2]. why x",
       [&](auto& v) { v.is_not_in(3, numbers, bad, probe); }},
      {"is_callable", [&](auto& v) { v.is_callable(empty_function, "why {}", "x"); },
       "<std::function<void ()> object at ", [&](auto& v) { v.is_callable(&free_function, bad, probe); }},
      {"is_empty", [&](auto& v) { v.is_empty(numbers, "why {}", "x"); }, "[1, 2] is not empty. why x",
       [&](auto& v) { v.is_empty(nothing, bad, probe); }},
      {"is_not_empty", [&](auto& v) { v.is_not_empty(nothing, "why {}", "x"); }, "[] is empty. why x",
       [&](auto& v) { v.is_not_empty(numbers, bad, probe); }},
      {"fail", [](auto& v) { v.fail("why {}", "x"); }, "why x", nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    std::string message = message_of(c.failing);
    if (c.expected_message.starts_with("<") || c.expected_message == "0x") {
      EXPECT_THAT(message, StartsWith(c.expected_message));
    } else {
      EXPECT_EQ(message, c.expected_message);
    }
    // Skips the row for fail, which has no passing form.
    if (c.passing) {
      FormatProbe::formatted = 0;
      EXPECT_NO_THROW(c.passing(quarn_verify<ValueError>()));
      EXPECT_EQ(FormatProbe::formatted, 0);
    }
  }
}

TEST(QuarnVerifyTest, InstanceChecksNameTheObjectItsDynamicClassAndTheExpectedClass) {
  Circle circle;
  Shape& shape = circle;
  std::string message = message_of([&](auto& v) { v.template is_instance<Square>(shape); });
  // MatchesRegex has to match the whole text, so the patterns also pin the blank after the final
  // full stop. The object prints as its dynamic class and address.
  EXPECT_THAT(message, MatchesRegex("<quarn::\\(anonymous namespace\\)::Circle object at 0x[0-9a-f]+> of class "
                                    "quarn::\\(anonymous namespace\\)::Circle is not an instance of "
                                    "quarn::\\(anonymous namespace\\)::Square\\. "));
  // Given a pointer, the check prints the address alone, but the class it names is still that of
  // the object pointed to. The expected class gains "or None".
  message = message_of([&](auto& v) { v.template is_instance_or_none<Square>(&shape, "at {}", 3); });
  EXPECT_THAT(message, MatchesRegex("0x[0-9a-f]+ of class quarn::\\(anonymous namespace\\)::Circle is not an "
                                    "instance of quarn::\\(anonymous namespace\\)::Square or None\\. at 3"));
  std::string text = "abc";
  // Also works for a type that is not polymorphic. The string prints in quotes, and only the start
  // of its class name is compared because the rest depends on the standard library.
  message = message_of([&](auto& v) { v.template is_instance<int>(text); });
  EXPECT_THAT(message, StartsWith("\"abc\" of class std::"));

  // A derived object counts as an instance of its base.
  EXPECT_NO_THROW(quarn_verify<ValueError>().is_instance<Shape>(circle));
  // An empty optional is None, which this variant accepts even though there is no Circle to look
  // at.
  EXPECT_NO_THROW(quarn_verify<ValueError>().is_instance_or_none<Circle>(std::optional<Circle>()));
  std::unique_ptr<Shape> null_shape;
  // A null pointer is an instance of nothing, so the plain variant fails although the static type
  // fits.
  EXPECT_THROW(quarn_verify<ValueError>().is_instance<Shape>(null_shape), ValueError);
}

TEST(QuarnVerifyTest, FailuresRaiseTheExceptionTypeTheCallerNamed) {
  try {
    quarn_verify<KeyError>().less_than(3, 2);
    FAIL() << "no exception";
  } catch (const KeyError& error) {
    EXPECT_STREQ(error.what(), "3 is not lower than 2. ");
  }
  // The exception type need not belong to this library.
  EXPECT_THROW(quarn_verify<std::runtime_error>().true_(false), std::runtime_error);
  // Repeated calls return the same checker object for a type, so a reference to it can be kept, as
  // later tests do.
  EXPECT_EQ(&quarn_verify<KeyError>(), &quarn_verify<KeyError>());
}

TEST(QuarnVerifyTest, MessageKeywordWrapsTheBuiltMessage) {
  try {
    // The built message, including its trailing blank, goes in parentheses after the given one.
    quarn_verify<ValueError>().with_message("bad").equal(1, 2);
    FAIL() << "no exception";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "bad (1 is not equal to 2. )");
  }
}

// Needs a code besides the message, so it cannot be built from the text alone.
struct CodedError : std::runtime_error {
  CodedError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
  int code;
};

TEST(QuarnVerifyTest, CallerBuiltExceptionsGetTheMessage) {
  // The function receives the finished message and returns the exception to throw, here with code
  // 5.
  auto checker = quarn_verify<CodedError>().with_exception([](std::string message) { return CodedError(5, message); });
  try {
    // For a string operand membership means substring, and the text shows both strings without
    // quotes.
    checker.is_in("z", std::string("abc"), "in {}", "name");
    FAIL() << "no exception";
  } catch (const CodedError& error) {
    EXPECT_EQ(error.code, 5);
    EXPECT_STREQ(error.what(), "z is not in abc. in name");
  }
  // The shared checker of the type is unchanged.
  try {
    // The result does not follow the order of the calls: with_message first turns "f" into "m
    // (f)", and the function then receives that and returns "<m (f)>".
    quarn_verify<ValueError>().with_exception([](std::string m) { return ValueError("<" + m + ">"); })
        .with_message("m")
        .fail("f");
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "<m (f)>");
  }
}

TEST(QuarnVerifyTest, TooFewParametersFailTheFormattingItself) {
  // The check fails, so its text is built; two placeholders with one parameter then raise the
  // formatter's own error instead of a ValueError.
  EXPECT_THROW(quarn_verify<ValueError>().equal(1, 2, "{} and {}", "one"), fmt::format_error);
}

TEST(QuarnVerifyTest, MembershipLooksAtKeysTextsAndElements) {
  const auto& v = quarn_verify<ValueError>();
  // A map is searched by key; the value 1 plays no part.
  std::map<std::string, int> by_name{{"a", 1}};
  EXPECT_NO_THROW(v.is_in(std::string("a"), by_name));
  EXPECT_THROW(v.is_in(std::string("b"), by_name), ValueError);
  // Found as a substring of "hello".
  EXPECT_NO_THROW(v.is_in("ell", std::string_view("hello")));
  EXPECT_NO_THROW(v.is_not_in(3, std::set<int>{1, 2}));
  std::vector<std::string> names{"x", "y"};
  // Strings inside a container are printed in quotes, while the searched value is not.
  EXPECT_EQ(message_of([&](auto& c) { c.is_in(std::string("z"), names); }), "z is not in [\"x\", \"y\"]. ");
}

TEST(QuarnVerifyTest, IntegerComparisonsAreExactAcrossSignedness) {
  const auto& v = quarn_verify<ValueError>();
  // The built-in < would convert -1 to the largest unsigned value and find it greater than 0.
  EXPECT_NO_THROW(v.less_than(-1, 0u)) << "-1 must not compare as a huge unsigned value";
  EXPECT_THROW(v.less_than(0u, -1), ValueError);
  // The built-in == would convert -1 in the same way and call the two equal.
  EXPECT_THROW(v.equal(-1, static_cast<unsigned>(-1)), ValueError);
  EXPECT_NO_THROW(v.greater_than_or_equal(0u, 0));
}

TEST(QuarnVerifyTest, CallerParametersKeepTheirFormatSpecsAndUnprintableOnesAreNamed) {
  struct Opaque {};
  // The spec {:>4} pads 7 to "   7", an empty optional prints as None, and a type without a
  // formatter is shown by its type name and address.
  std::string message = message_of([](auto& v) { v.fail("[{:>4}] {} {}", 7, std::optional<int>(), Opaque{}); });
  EXPECT_THAT(message, StartsWith("[   7] None <"));
  EXPECT_THAT(message, HasSubstr("Opaque object at 0x"));
}

TEST(QuarnVerifyTest, CallablesAreRecognised) {
  const auto& v = quarn_verify<ValueError>();
  // Its type can be called but its value cannot, so the check has to look at the value too.
  int (*null_function)(int) = nullptr;
  EXPECT_NO_THROW(v.is_callable([] { return 1; }));
  EXPECT_NO_THROW(v.is_callable(std::function<void()>([] {})));
  EXPECT_THROW(v.is_callable(null_function), ValueError);
  EXPECT_EQ(message_of([](auto& c) { c.is_callable(42); }), "42 of class int is not callable. ");
}

}  // namespace
}  // namespace quarn
