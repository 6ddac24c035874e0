/*
 * Checks that stack texts name the source file, line and function of their frames, both for a
 * stack taken directly and for one recorded while an exception is being handled. The code under
 * test is called on a line noted beforehand through __LINE__, and the tests then search the text
 * for that number with frame_here. No line number is written out, so code may move up or down, but
 * a noted line and its call must stay next to each other.
 */
#include "desktop_utils/stack_trace.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

using ::testing::HasSubstr;

// "File "<...>/stack_trace_test.cpp", line <line>, in " as format_stack writes a frame of this file.
std::string frame_here(int line) { return fmt::format("stack_trace_test.cpp\", line {}, in ", line); }

int g_inlined_line = 0;

// Always inlined into its caller: an optimised build keeps no frame of its own for it.
[[gnu::always_inline]] inline std::string inlined_stack() {
  // The + 1 means the return statement below; a line put between the two would break the search.
  g_inlined_line = __LINE__ + 1;
  return format_current_stack();
}

[[gnu::noinline]] std::string calls_the_inlined_function(int* call_line) {
  *call_line = __LINE__ + 1;
  std::string stack = inlined_stack();
  return stack;
}

TEST(StackTraceTest, EveryFrameNamesFileLineAndFunctionInlinedCallsIncluded) {
  int call_line = 0;
  const std::string stack = calls_the_inlined_function(&call_line);
  // The function name must directly follow "in ", so one match ties file, line and function to the
  // same frame.
  const auto inlined_at = stack.find(frame_here(g_inlined_line) + "inlined_stack");
  const auto caller_at = stack.find(frame_here(call_line) + "calls_the_inlined_function");
  ASSERT_NE(inlined_at, std::string::npos) << stack;
  ASSERT_NE(caller_at, std::string::npos) << stack;
  EXPECT_LT(caller_at, inlined_at) << "oldest frame first";
  EXPECT_EQ(stack.find("format_current_stack"), std::string::npos) << "the capture's own frames are left out";
  EXPECT_EQ(stack.find("(+0x"), std::string::npos) << "no raw symbol texts: " << stack;
}

TEST(StackTraceTest, ExceptionRecordsCarryTheSymbolisedStackOfTheirCatch) {
  // The format holds the message alone, yet the captured line is still expected to carry the
  // traceback.
  test_support::LogCapture capture("quarn_root", log::Level::DEBUG,
                                   std::make_shared<const log::Formatter>("%(message)s"));
  int catch_line = 0;
  ExcInfo info;
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    // info is taken at catch_line and the log call stands one line lower, hence the search for
    // catch_line + 1 in the record.
    catch_line = __LINE__ + 1;
    info = current_exc_info();
    QLOG_EXCEPTION("Could not save {}", "prefs");
  }
  EXPECT_THAT(info.traceback, HasSubstr(frame_here(catch_line)));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].line, HasSubstr(frame_here(catch_line + 1))) << records[0].line;
  EXPECT_THAT(records[0].line, ::testing::Not(HasSubstr("(+0x"))) << records[0].line;
}

}  // namespace
}  // namespace quarn
