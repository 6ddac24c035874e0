// What is known of an exception once it has been caught: its type, its message, the stack where
// it was caught, and the exception itself (to rethrow or compare).
//
// `exc_info_of` is the one place that looks inside an exception to describe it; it works for every
// exception, also for types that do not derive from std::exception (described by their type's name
// alone, with an empty message). `current_exc_info()` is called inside a catch block. The record is
// a plain value; any thread may read a copy.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace quarn {

struct ExcInfo {
  std::string type_name;  // the exception's dynamic type, demangled ("std::runtime_error", "int")
  std::string message;    // what() of a std::exception, else empty
  std::string traceback;  // the stack where the exception was caught, oldest frame first
  std::exception_ptr exception;

  // Same exception object (an exception equals only itself) with the same texts.
  friend bool operator==(const ExcInfo& a, const ExcInfo& b) {
    return a.exception == b.exception && a.type_name == b.type_name && a.message == b.message &&
           a.traceback == b.traceback;
  }
};

// The type and message of the exception, without a stack; an empty record for no exception.
ExcInfo exc_info_of(const std::exception_ptr& exception);

// The text an exception gives of itself: its message, or its type's name when it has none ("int");
// "" for no exception.
std::string exception_text(const std::exception_ptr& exception);

// The exception being handled, with the stack; must be called inside a catch block.
ExcInfo current_exc_info();

// The debug form of the exception value: `std::runtime_error("text")`, or `int()` without a text.
std::string exception_debug_form(const ExcInfo& info);

}  // namespace quarn

// Consistent with ==: equal records have equal texts.
template <>
struct std::hash<quarn::ExcInfo> {
  std::size_t operator()(const quarn::ExcInfo& info) const noexcept {
    return std::hash<std::string>()(info.type_name) * 31 + std::hash<std::string>()(info.message);
  }
};
