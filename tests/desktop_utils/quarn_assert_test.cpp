/*
 * Drives the assertion calls through failing and passing conditions and checks the raised message,
 * the text logged to stderr and the failure hook. The hook is process-wide state, so a test that
 * swaps it puts the previous one back. Hooks here append to one shared list, which is cleared when
 * a hook is installed, and its length then tells how often the hook ran.
 */
#include "desktop_utils/quarn_assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The hooks are free functions and cannot capture a local, so they reach the list through this
// function.
std::vector<std::string>& hooked_messages() {
  static std::vector<std::string> messages;
  return messages;
}

void recording_hook(const AssertionError& error) { hooked_messages().push_back(error.what()); }

// Installs the recording hook for one test and restores the previous hook after it.
class RecordingHook {
 public:
  // Setting a hook returns the one it replaces, which the destructor needs for restoring.
  RecordingHook() : previous_(set_assertion_failure_hook(&recording_hook)) { hooked_messages().clear(); }
  ~RecordingHook() { set_assertion_failure_hook(previous_); }
  // A copy would put the previous hook back as soon as it was destroyed, while the test still
  // needs the recording one.
  RecordingHook(const RecordingHook&) = delete;
  RecordingHook& operator=(const RecordingHook&) = delete;

 private:
  AssertionFailureHook previous_;
};

// Returns the text of the raised AssertionError. When nothing is raised it records a test failure
// and returns an empty string, so a loop over many cases carries on; other exception types pass
// through.
std::string assertion_message(const std::function<void()>& assertion) {
  try {
    assertion();
  } catch (const AssertionError& error) {
    return error.what();
  }
  ADD_FAILURE() << "the assertion did not raise";
  return {};
}

TEST(QuarnAssertTest, FailedAssertionLogsDescriptionAndStackThenRaises) {
  ::testing::internal::CaptureStderr();
  // Must stay directly above the assertion: the stack check below looks for exactly this line
  // number.
  const int assertion_line = __LINE__ + 1;
  std::string message = assertion_message([] { quarn_assert_equal(1, 2, "while reading {}", "x"); });
  std::string logged = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(message, "1 is not equal to 2. while reading x");
  EXPECT_THAT(logged, HasSubstr("quarn::AssertionError: 1 is not equal to 2. while reading x\n"
                                "Traceback (most recent call last):\n"));
  // The stack names file, line and function of the frames that led to the assertion, oldest
  // first, inlined calls included, in every build.
  std::string stack = logged.substr(logged.find("Traceback"));
  // Matches a whole stack line, with a quoted file, a line number and a function name.
  const std::regex frame(R"re(File "[^"]+", line \d+, in .+)re");
  // Skips the "Traceback" heading; the loop then ends at the first line that is not a frame.
  std::istringstream lines(stack.substr(stack.find('\n') + 1));
  for (std::string line; std::getline(lines, line) && line.starts_with("File ");) {
    if (line.find("??") == std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, frame)) << line;
    }
  }
  auto main_at = stack.find(", in main");
  auto call_at = stack.find(fmt::format("quarn_assert_test.cpp\", line {}, in ", assertion_line));
  auto hook_at = stack.find("quarn::VerifyFailureHook<quarn::AssertionError>::on_failure");
  // These come before the order checks because npos is the largest value of its type: a missing
  // hook frame would otherwise satisfy call_at < hook_at.
  ASSERT_NE(main_at, std::string::npos) << stack;
  ASSERT_NE(call_at, std::string::npos) << stack;
  ASSERT_NE(hook_at, std::string::npos) << stack;
  EXPECT_LT(main_at, call_at);
  EXPECT_LT(call_at, hook_at);
  EXPECT_EQ(stack.find("log_assertion_failure"), std::string::npos) << "the hook's own frames are left out";
}

TEST(QuarnAssertTest, EachAssertionForwardsToItsCheckWithTheSameOperandOrder) {
  RecordingHook hook;
  std::optional<int> none;
  std::vector<int> empty;
  std::vector<int> one{1};
  // The virtual destructor makes the type polymorphic, so a check can look at an object's dynamic
  // type.
  struct Base {
    virtual ~Base() = default;
  };
  struct Other : Base {};
  Base base;
  std::shared_ptr<Base> null_base;

  struct Case {
    std::function<void()> failing;
    std::string expected;
  };
  // Pins the operand order as well as the text. quarn_assert_less_than(3, 2) takes the value
  // first, but quarn_assert_less_than_or_equal(10, 12) takes the bound first and reports "12 is
  // not lower than nor equal to 10". Object rows give only the start of the text, since addresses
  // change between runs.
  const std::vector<Case> cases = {
      {[] { quarn_assert(false, "c {}", 1); }, "c 1"},
      {[] { quarn_assert_is_none(std::optional<int>(4)); }, "4 is not None. "},
      {[&] { quarn_assert_is_not_none(none); }, "Unexpected None. "},
      {[] { quarn_assert_equal(1, 2); }, "1 is not equal to 2. "},
      {[] { quarn_assert_not_equal(1, 1); }, "1 is equal to 1. "},
      {[] { quarn_assert_less_than(3, 2); }, "3 is not lower than 2. "},
      {[] { quarn_assert_less_than_or_equal(10, 12); }, "12 is not lower than nor equal to 10. "},
      {[] { quarn_assert_is_greater_than_or_equal(0, -1); }, "-1 is not greater than nor equal to 0. "},
      {[&] { quarn_assert_is_instance<Other>(base); }, "<"},
      {[&] { quarn_assert_is_instance_or_none<Other>(&base); }, "0x"},
      {[] { quarn_assert_in(3, std::vector<int>{1}); }, "3 is not in [1]. "},
      {[] { quarn_assert_not_in(1, std::vector<int>{1}); }, "1 is in [1]. "},
      {[] { quarn_assert_is_callable(5); }, "5 of class int is not callable. "},
      {[&] { quarn_assert_is_empty(one); }, "[1] is not empty. "},
      {[&] { quarn_assert_is_not_empty(empty); }, "[] is empty. "},
      {[] { quarn_fail("gone {}", "x"); }, "gone x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string message = assertion_message(cases[i].failing);
    EXPECT_THAT(message, StartsWith(cases[i].expected));
  }
  // One recorded message per row, so each failure called the hook exactly once.
  EXPECT_EQ(hooked_messages().size(), cases.size());

  // A null pointer counts as None and passes.
  quarn_assert_is_instance_or_none<Other>(null_base);
  // Two placeholders without parameters could not be formatted, so passing shows that the text is
  // not built on success.
  quarn_assert(true, "{} {}");
  EXPECT_EQ(hooked_messages().size(), cases.size()) << "passing assertions call no hook";
}

// Records before it fails, so the list shows how often the hook was entered.
void asserting_hook(const AssertionError& error) {
  hooked_messages().push_back(error.what());
  quarn_assert(false, "inside the hook");  // must neither recurse nor replace the outer error
}

TEST(QuarnAssertTest, AssertionFailingInsideTheHookDoesNotRecurse) {
  AssertionFailureHook previous = set_assertion_failure_hook(&asserting_hook);
  hooked_messages().clear();
  std::string message = assertion_message([] { quarn_assert(false, "outer"); });
  set_assertion_failure_hook(previous);
  EXPECT_EQ(message, "outer");
  // A single entry: the inner failure did not enter the hook again, and the caller still received
  // "outer".
  EXPECT_EQ(hooked_messages(), std::vector<std::string>{"outer"});
}

TEST(QuarnAssertTest, TheAssertionCheckerIsTheOneOfItsType) {
  RecordingHook hook;
  // Calling the checker directly reaches the same hook as the assertion calls do.
  EXPECT_THROW(quarn_verify<AssertionError>().equal(1, 2), AssertionError);
  EXPECT_EQ(hooked_messages(), std::vector<std::string>{"1 is not equal to 2. "});
}

TEST(QuarnAssertTest, DescriptionNamesTheTypeAndStripsLines) {
  // Stripping applies to the lines of the finished text. The blanks before "first" follow the type
  // name and stay, while those after "first" and around "second" go.
  EXPECT_EQ(describe_exception(std::runtime_error("  first  \n  second ")), "std::runtime_error:   first\nsecond");
}

}  // namespace
}  // namespace quarn
