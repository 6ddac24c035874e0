// The exception guard: a wrapper that turns an exception of a function into one log line and a
// default result, for failures that must not stop the caller.
//
//   auto safe_count = catch_all_exceptions({.message = "Failed to count rows"}, count_rows);
//   std::optional<int> rows = safe_count(table);             // no value when count_rows threw
//
//   auto size = catch_all_exceptions({.message = "Failed to read the size", .log_as_error = true},
//                                    read_size, [] { return std::int64_t{0}; });   // 0 on failure
//
//   catch_all({.message = "Failed to enumerate regkey values"}, [&] { enumerate(key); });
//
// The log line is written at WARNING (ERROR with `log_as_error`), located where the wrapper was
// made (file, line and `function_name`, "(unknown function)" without one), with the no-remote
// option unless `remote_log_on_exception`. Its template is the message ("Caught" when empty)
// followed, for each piece that has a value, by ", {} {}" with the piece's label and value: with
// `log_params_on_exception` "args: " and the positional arguments (C++ has no named arguments, so
// the "kwargs: " piece never has a value); always "Exception: " and the exception's text; with
// `log_traceback_on_exception` "\nTraceback:\n" and the stack where it was caught. Then the
// exception is thrown on with `reraise_exception`; otherwise the result is the factory's value when a
// factory is given, else no value (an empty std::optional; nothing for a void function).
//
// Every exception is caught, std::exception or not, except the unwinding of a cancelled thread.
// The wrapper holds copies of the function and the options; it is as thread-safe as the function.
#pragma once

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "desktop_utils/type_name.h"

namespace quarn {

struct CatchAllOptions {
  std::string message;
  bool remote_log_on_exception = true;
  bool log_params_on_exception = false;
  bool log_as_error = false;
  bool reraise_exception = false;
  bool log_traceback_on_exception = false;
  // The name the log line gives the guarded function.
  std::string function_name;
};

namespace exception_utils_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// What a guard without a factory gives: nothing, the function's own optional, or an optional.
template <typename R>
using default_result_t =
    std::conditional_t<std::is_void_v<R>, void,
                       std::conditional_t<is_optional<std::remove_cvref_t<R>>::value, std::remove_cvref_t<R>,
                                          std::optional<std::remove_cvref_t<R>>>>;

// One positional argument as the log line shows it: texts quoted, other values in their fmt form,
// values fmt cannot print by their type.
template <typename T>
std::string argument_text(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return fmt::format("'{}'", std::string_view(value));
  } else if constexpr (fmt::is_formattable<V>::value) {
    return fmt::format("{}", value);
  } else {
    return fmt::format("<{}>", type_name<V>());
  }
}

// "(1, 'a')", "(1,)", or empty without arguments.
template <typename... Args>
std::string arguments_text(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    std::string text = "(";
    bool first = true;
    ((text += (first ? "" : ", ") + argument_text(args), first = false), ...);
    if (sizeof...(Args) == 1) text += ",";
    return text + ")";
  }
}

// Logs the exception being handled; called inside a catch block.
void log_caught_exception(const CatchAllOptions& options, const std::source_location& where,
                          const std::string& arguments);

// Calls the function; after an exception, logs it and throws it on or gives `fallback()`.
template <typename Result, typename F, typename Fallback, typename... Args>
Result run_guarded(const CatchAllOptions& options, const std::source_location& where, const F& function,
                   const Fallback& fallback, Args&&... args) {
  try {
    if constexpr (std::is_void_v<Result>) {
      std::invoke(function, std::forward<Args>(args)...);
    } else {
      return Result(std::invoke(function, std::forward<Args>(args)...));
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    log_caught_exception(options, where, options.log_params_on_exception ? arguments_text(args...) : std::string());
    if (options.reraise_exception) throw;
    if constexpr (!std::is_void_v<Result>) return Result(fallback());
  }
}

}  // namespace exception_utils_detail

// `function` wrapped in the guard; the wrapper takes the function's arguments.
template <typename F>
auto catch_all_exceptions(CatchAllOptions options, F function,
                          std::source_location where = std::source_location::current()) {
  return [options = std::move(options), function = std::move(function), where](auto&&... args) {
    using R = std::invoke_result_t<const F&, decltype(args)...>;
    using Result = exception_utils_detail::default_result_t<R>;
    return exception_utils_detail::run_guarded<Result>(
        options, where, function, [] { return Result(); }, std::forward<decltype(args)>(args)...);
  };
}

// The same with a factory of the result given after an exception.
template <typename F, typename Factory>
auto catch_all_exceptions(CatchAllOptions options, F function, Factory result_factory_on_exception,
                          std::source_location where = std::source_location::current()) {
  return [options = std::move(options), function = std::move(function),
          factory = std::move(result_factory_on_exception), where](auto&&... args) {
    using R = std::invoke_result_t<const F&, decltype(args)...>;
    static_assert(!std::is_void_v<R>, "a void function has no result to replace");
    return exception_utils_detail::run_guarded<R>(options, where, function, factory,
                                                  std::forward<decltype(args)>(args)...);
  };
}

// Runs a block under the guard now: catch_all_exceptions(options, block)().
template <typename Block>
auto catch_all(CatchAllOptions options, Block block, std::source_location where = std::source_location::current()) {
  return catch_all_exceptions(std::move(options), std::move(block), where)();
}

}  // namespace quarn
