// Always-on assertions: checks that must hold, in every build.
//
//   quarn_assert(queue_.empty(), "Queue {} still holds events", name_);
//   quarn_assert_equal(expected_count, rows.size(), "while reading {}", table);
//
// Each function forwards to the same-named check of `quarn_verify<AssertionError>()` (see
// quarn_verify.h for the texts, the operand order and the message rules). A failed assertion first
// goes to the assertion failure hook, which by default logs at ERROR the error's one-line description
// followed by "Traceback (most recent call last):" and the current stack (oldest frame first), and is
// then raised as `AssertionError`. The logging set-up may install its own hook; the hook is process
// wide and read atomically, so any thread may assert at any time.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_utils/quarn_verify.h"

namespace quarn {

// Raised by a failed assertion.
class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What a failed assertion does before it is raised. Must not throw.
using AssertionFailureHook = void (*)(const AssertionError& error);

// Installs `hook` (nullptr: the default) and returns the hook it replaces.
AssertionFailureHook set_assertion_failure_hook(AssertionFailureHook hook);

// The default hook: logs the error and the current stack at ERROR.
void log_assertion_failure(const AssertionError& error);

// The one-line description of an exception: its type and message ("quarn::AssertionError: text"),
// each line stripped.
std::string describe_exception(const std::exception& error);

// The current call stack, oldest frame first, one stripped line per frame; `skip` leaves out that
// many of the innermost frames (besides this function's own).
std::string format_current_stack(int skip = 0);

template <>
struct VerifyFailureHook<AssertionError> {
  static void on_failure(const AssertionError& error);
};

inline const Verifier<AssertionError>& assertion_checker() { return quarn_verify<AssertionError>(); }

template <typename... Args>
void quarn_assert(bool condition, std::string_view message = {}, const Args&... args) {
  assertion_checker().true_(condition, message, args...);
}

template <typename T, typename... Args>
void quarn_assert_is_none(const T& item, std::string_view message = {}, const Args&... args) {
  assertion_checker().is_none(item, message, args...);
}

template <typename T, typename... Args>
void quarn_assert_is_not_none(const T& item, std::string_view message = {}, const Args&... args) {
  assertion_checker().is_not_none(item, message, args...);
}

template <typename A, typename B, typename... Args>
void quarn_assert_equal(const A& expected, const B& actual, std::string_view message = {}, const Args&... args) {
  assertion_checker().equal(expected, actual, message, args...);
}

template <typename A, typename B, typename... Args>
void quarn_assert_not_equal(const A& expected, const B& actual, std::string_view message = {},
                            const Args&... args) {
  assertion_checker().not_equal(expected, actual, message, args...);
}

template <typename A, typename B, typename... Args>
void quarn_assert_less_than(const A& smaller, const B& larger, std::string_view message = {},
                            const Args&... args) {
  assertion_checker().less_than(smaller, larger, message, args...);
}

// Holds when actual <= expected (the bound comes first).
template <typename A, typename B, typename... Args>
void quarn_assert_less_than_or_equal(const A& expected, const B& actual, std::string_view message = {},
                                     const Args&... args) {
  assertion_checker().less_than_or_equal(expected, actual, message, args...);
}

// Holds when actual >= expected (the bound comes first).
template <typename A, typename B, typename... Args>
void quarn_assert_is_greater_than_or_equal(const A& expected, const B& actual, std::string_view message = {},
                                           const Args&... args) {
  assertion_checker().greater_than_or_equal(expected, actual, message, args...);
}

template <typename Cls, typename T, typename... Args>
void quarn_assert_is_instance(const T& obj, std::string_view message = {}, const Args&... args) {
  assertion_checker().template is_instance<Cls>(obj, message, args...);
}

template <typename Cls, typename T, typename... Args>
void quarn_assert_is_instance_or_none(const T& obj, std::string_view message = {}, const Args&... args) {
  assertion_checker().template is_instance_or_none<Cls>(obj, message, args...);
}

template <typename T, typename C, typename... Args>
void quarn_assert_in(const T& element, const C& collection, std::string_view message = {}, const Args&... args) {
  assertion_checker().is_in(element, collection, message, args...);
}

template <typename T, typename C, typename... Args>
void quarn_assert_not_in(const T& element, const C& collection, std::string_view message = {},
                         const Args&... args) {
  assertion_checker().is_not_in(element, collection, message, args...);
}

template <typename T, typename... Args>
void quarn_assert_is_callable(const T& obj, std::string_view message = {}, const Args&... args) {
  assertion_checker().is_callable(obj, message, args...);
}

template <typename T, typename... Args>
void quarn_assert_is_empty(const T& iterable, std::string_view message = {}, const Args&... args) {
  assertion_checker().is_empty(iterable, message, args...);
}

template <typename T, typename... Args>
void quarn_assert_is_not_empty(const T& iterable, std::string_view message = {}, const Args&... args) {
  assertion_checker().is_not_empty(iterable, message, args...);
}

template <typename... Args>
[[noreturn]] void quarn_fail(std::string_view message = {}, const Args&... args) {
  assertion_checker().fail(message, args...);
}

}  // namespace quarn
