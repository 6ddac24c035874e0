/*
 * Checks the guard that turns an exception into one log record and then either a default value or
 * the same exception thrown on. catch_all_exceptions returns a callable to invoke later, while
 * catch_all runs the function at once. The first tests look at values, return types and
 * rethrowing; the last captures the log and compares template, message, level and location.
 */
#include "util/exception_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "support/log_capture.h"

namespace quarn {
namespace {

struct Marked : std::runtime_error {
  explicit Marked(int mark) : std::runtime_error("marked"), mark(mark) {}
  int mark;
};

int parse(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("empty text");
  return std::stoi(text);
}

TEST(CatchAllExceptions, ValuesPassAndExceptionsGiveTheDefault) {
  // Without a factory a failure must differ from every real result, so int becomes
  // std::optional<int>.
  auto guarded = catch_all_exceptions({.message = "Failed to parse"}, parse);
  static_assert(std::is_same_v<decltype(guarded(std::string())), std::optional<int>>);
  EXPECT_EQ(guarded(std::string("12")), 12);
  EXPECT_EQ(guarded(std::string()), std::nullopt);

  // The factory supplies a value of the function's own type, so the result stays a plain int and a
  // failure gives -1.
  auto with_factory = catch_all_exceptions({.message = "Failed to parse"}, parse, [] { return -1; });
  static_assert(std::is_same_v<decltype(with_factory(std::string())), int>);
  EXPECT_EQ(with_factory(std::string("7")), 7);
  EXPECT_EQ(with_factory(std::string()), -1);

  // A function that already answers with an optional keeps its type.
  auto optional_function = catch_all_exceptions({}, [](bool fail) -> std::optional<std::string> {
    if (fail) throw 42;  // not a std::exception: caught as well
    return "ok";
  });
  // The optional is not wrapped a second time, so a failure looks the same as a function that
  // answered with nothing.
  static_assert(std::is_same_v<decltype(optional_function(true)), std::optional<std::string>>);
  EXPECT_EQ(optional_function(false), "ok");
  EXPECT_EQ(optional_function(true), std::nullopt);

  int calls = 0;
  auto void_function = catch_all_exceptions({.log_as_error = true}, [&calls] {
    ++calls;
    throw std::runtime_error("boom");
  });
  static_assert(std::is_void_v<decltype(void_function())>);
  void_function();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(catch_all({.message = "Counting"}, [] { return 3; }), 3);
}

TEST(CatchAllExceptions, ReraiseThrowsTheVerySameException) {
  const std::exception_ptr original = std::make_exception_ptr(Marked(5));
  // The factory is there to show that rethrowing wins over the default: its 0 is never returned.
  auto rethrowing = catch_all_exceptions({.message = "Failed", .reraise_exception = true},
                                         [&original]() -> int { std::rethrow_exception(original); }, [] { return 0; });
  try {
    (void)catch_all_exceptions({.reraise_exception = true}, [&original]() -> int { std::rethrow_exception(original); })();
    FAIL() << "not re-raised";
  } catch (const Marked& error) {
    // Throws the held exception again to get at its address. Both handlers catch by reference,
    // since catching by value would compare copies. The match also relies on
    // std::rethrow_exception throwing the held object itself.
    try {
      std::rethrow_exception(original);
    } catch (const Marked& same) {
      EXPECT_EQ(&error, &same) << "the same exception object";
    }
    EXPECT_EQ(error.mark, 5);
  }
  EXPECT_THROW((void)rethrowing(), Marked);
}

// Arguments are shown like a Python tuple: a single one has a trailing comma, strings have single
// quotes, and no arguments give an empty text instead of "()".
TEST(CatchAllExceptions, ArgumentsAsTheLogLineShowsThem) {
  struct Opaque {};
  EXPECT_EQ(exception_utils_detail::arguments_text(), "");
  EXPECT_EQ(exception_utils_detail::arguments_text(1), "(1,)");
  EXPECT_EQ(exception_utils_detail::arguments_text(1, std::string("a"), 2.5), "(1, 'a', 2.5)");
  // Opaque cannot be printed, so its type name is shown. The exact spelling depends on the
  // compiler, so only the parenthesis and the word are checked.
  EXPECT_EQ(exception_utils_detail::arguments_text(Opaque{}).substr(0, 1), "(");
  EXPECT_NE(exception_utils_detail::arguments_text(Opaque{}).find("Opaque"), std::string::npos);
}

// The one record the guard wrote.
test_support::CapturedRecord only_record(const test_support::LogCapture& capture) {
  // EXPECT lets the function go on to return a value, where ASSERT would need a void function. A
  // blank record stands in for a missing one, because front() on an empty vector is undefined.
  const auto records = capture.records();
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? test_support::CapturedRecord{} : records.front();
}

TEST(CatchAllExceptions, TheLogLineHasTheFixedTemplateAndTheGuardsLocation) {
  const auto boom = [] { throw std::runtime_error("boom"); };
  {
    test_support::LogCapture capture;
    // The record must carry the line on which the guard is made. Keep this directly above it: even
    // a comment put between the two would make the test fail.
    const int line = __LINE__ + 1;
    catch_all_exceptions({.message = "Failed to enumerate regkey values"}, boom)();
    const auto record = only_record(capture);
    EXPECT_EQ(record.templ, "Failed to enumerate regkey values, {} {}");
    EXPECT_EQ(record.message, "Failed to enumerate regkey values, Exception:  boom");
    EXPECT_EQ(record.level, log::Level::WARNING);
    EXPECT_FALSE(record.no_remote_log);
    EXPECT_THAT(record.pathname, ::testing::EndsWith("exception_utils_test.cpp"));
    EXPECT_EQ(record.lineno, line);
    EXPECT_EQ(record.func_name, "(unknown function)");
  }
  struct Case {
    CatchAllOptions options;
    std::string expected_message;
    log::Level expected_level;
    bool expected_no_remote_log;
  };
  // Without options the message is "Caught". Braces in a message come out as they are and are not
  // taken for a placeholder. Turning remote logging off sets no_remote_log, and the arguments go
  // ahead of the exception.
  const Case cases[] = {
      {{}, "Caught, Exception:  boom", log::Level::WARNING, false},
      {{.message = "Lost {x}", .remote_log_on_exception = false, .log_as_error = true},
       "Lost {x}, Exception:  boom",
       log::Level::ERROR,
       true},
      {{.message = "Parsing", .log_params_on_exception = true}, "Parsing, args:  (3, 'a'), Exception:  boom",
       log::Level::WARNING, false},
  };
  for (const auto& c : cases) {
    test_support::LogCapture capture;
    catch_all_exceptions(c.options, [](int, const std::string&) { throw std::runtime_error("boom"); })(3, "a");
    const auto record = only_record(capture);
    EXPECT_EQ(record.message, c.expected_message);
    EXPECT_EQ(record.level, c.expected_level) << c.expected_message;
    EXPECT_EQ(record.no_remote_log, c.expected_no_remote_log) << c.expected_message;
  }
  {
    test_support::LogCapture capture;
    catch_all_exceptions({.message = "No arguments", .log_params_on_exception = true}, boom)();
    EXPECT_EQ(only_record(capture).message, "No arguments, Exception:  boom") << "an empty args piece is left out";
  }
  {
    test_support::LogCapture capture;
    catch_all_exceptions({.message = "Deep", .log_traceback_on_exception = true, .function_name = "read_values"}, boom)();
    const auto record = only_record(capture);
    // The traceback adds a second pair of placeholders. Its frames can differ between builds, so
    // only the start of the message is compared.
    EXPECT_EQ(record.templ, "Deep, {} {}, {} {}");
    EXPECT_THAT(record.message, ::testing::StartsWith("Deep, Exception:  boom, \nTraceback:\n "));
    EXPECT_EQ(record.func_name, "read_values");
  }
  {
    test_support::LogCapture capture;
    EXPECT_THROW(catch_all_exceptions({.message = "Again", .reraise_exception = true}, boom)(), std::runtime_error);
    EXPECT_EQ(only_record(capture).message, "Again, Exception:  boom") << "logged before it is thrown on";
  }
}

}  // namespace
}  // namespace quarn
