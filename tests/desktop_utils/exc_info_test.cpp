/*
 * Checks how exceptions are turned into a type name, a message and a stack. An exception pointer
 * alone yields no stack, whereas asking for the current exception inside a handler does.
 */
#include "desktop_utils/exc_info.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace quarn {
namespace {

TEST(ExcInfo, EveryKindOfExceptionIsDescribedTheSameWay) {
  // The text is the message if there is one and the type name otherwise. A thrown int has no
  // message, so its text is "int", and a null pointer gives empty strings throughout.
  const struct {
    const char* what;
    std::exception_ptr exception;
    std::string type_name;
    std::string message;
    std::string text;
  } cases[] = {
      {"a std::exception", std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error", "boom", "boom"},
      {"without a message", std::make_exception_ptr(std::runtime_error("")), "std::runtime_error", "",
       "std::runtime_error"},
      {"no std::exception", std::make_exception_ptr(42), "int", "", "int"},
      {"no exception", nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    const ExcInfo info = exc_info_of(c.exception);
    EXPECT_EQ(info.type_name, c.type_name) << c.what;
    EXPECT_EQ(info.message, c.message) << c.what;
    EXPECT_EQ(info.exception, c.exception) << c.what;
    EXPECT_TRUE(info.traceback.empty()) << c.what;
    EXPECT_EQ(exception_text(c.exception), c.text) << c.what;
  }
}

TEST(ExcInfo, TheCurrentExceptionComesWithItsStack) {
  try {
    throw std::system_error(std::make_error_code(std::errc::permission_denied), "open");
  } catch (...) {
    const ExcInfo info = current_exc_info();
    EXPECT_EQ(info.type_name, "std::system_error");
    // The standard library composes this message from "open" and the error's description, so it is
    // compared with the other function's result and not with a fixed text.
    EXPECT_EQ(info.message, exc_info_of(std::current_exception()).message);
    EXPECT_FALSE(info.traceback.empty());
  }
}

}  // namespace
}  // namespace quarn
