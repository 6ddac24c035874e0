// Wrappers that add logging or call-once behaviour to functions.
//
//   auto load = traced(logger, {"load", {"path", "retries"}}, [](const std::string& path, int retries) {...});
//   load("a.txt", 3);   // DEBUG ">>> load(path='a.txt', retries=3)" ... "<<< load => True"
//
//   CallableOnce warn_once([] { QLOG_WARNING("..."); });   // a static: once for the function;
//   warn_once();                                          // a member: once per object
//
//   auto on_click = user_action(*this, {.class_name = "SettingsTab", .method_name = "onPauseClick"},
//                               [this] { pause(); });     // logs the user action, then runs
//
// Arguments and results show in their debug form: texts quoted ('a.txt'), true/false as True and
// False, an empty optional as None, other values as fmt formats them. A wrapper may be called
// from any thread; `CallableOnce` lets exactly one call run even when calls race.
#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop_utils/log/logger.h"

namespace quarn::log {

namespace detail {

std::string quoted_text(std::string_view text);

template <typename T>
std::string debug_form(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return quoted_text(std::string_view(value));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "None";
  } else if constexpr (requires { value.has_value(); *value; }) {
    return value.has_value() ? debug_form(*value) : std::string("None");
  } else if constexpr (fmt::is_formattable<U>::value) {
    return fmt::format("{}", value);
  } else {
    return "<object>";
  }
}

template <typename T>
bool is_truthy(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_pointer_v<U>) {
    return value != U{};
  } else if constexpr (requires { value.has_value(); *value; }) {
    return value.has_value() && is_truthy(*value);
  } else if constexpr (requires { value.empty(); }) {
    return !value.empty();
  } else {
    return true;
  }
}

// "name=value" for named arguments, "value" for the others, joined by ", ".
template <typename... Args>
std::string argument_list(const std::vector<std::string_view>& names, const Args&... args) {
  std::string out;
  std::size_t index = 0;
  auto add = [&](const auto& arg) {
    if (index > 0) out += ", ";
    if (index < names.size()) fmt::format_to(std::back_inserter(out), "{}=", names[index]);
    out += debug_form(arg);
    ++index;
  };
  (add(args), ...);
  (void)add;
  return out;
}

// "RuntimeError('boom')" for the exception being handled.
std::string raised_exception_form();

// The message `user_action` logs for a method without a message of its own: "onPauseClick" gives
// "on pause click".
std::string user_action_message_for(std::string_view method_name);

}  // namespace detail

// A function's name and, for the argument list, its parameters' names.
struct TracedFunction {
  std::string_view name;
  std::vector<std::string_view> parameter_names = {};
};

// Calls `function(args...)`; when `logger` is enabled for DEBUG, logs ">>> name(arguments)" before
// and "<<< name" after, with " => " and the result's debug form when the result is truthy, or
// " => raised Class('text')" when it threw (the exception passes on).
template <typename F, typename... Args>
decltype(auto) trace_call(Logger& logger, const TracedFunction& function, F&& f, Args&&... args) {
  if (!logger.is_enabled_for(Level::DEBUG)) return std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
  logger.log(Level::DEBUG, {}, std::source_location::current(), ">>> {}({})", function.name,
             detail::argument_list(function.parameter_names, args...));
  using Result = std::invoke_result_t<F, Args...>;
  try {
    if constexpr (std::is_void_v<Result>) {
      std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
      logger.log(Level::DEBUG, {}, std::source_location::current(), "<<< {}", function.name);
    } else {
      decltype(auto) result = std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
      if (detail::is_truthy(result)) {
        logger.log(Level::DEBUG, {}, std::source_location::current(), "<<< {} => {}", function.name,
                   detail::debug_form(result));
      } else {
        logger.log(Level::DEBUG, {}, std::source_location::current(), "<<< {}", function.name);
      }
      return static_cast<Result>(result);
    }
  } catch (...) {
    logger.log(Level::DEBUG, {}, std::source_location::current(), "<<< {} => raised {}", function.name,
               detail::raised_exception_form());
    throw;
  }
}

// `function` wrapped so that every call is traced as `trace_call` does.
template <typename F>
auto traced(Logger& logger, TracedFunction function, F f) {
  return [&logger, function = std::move(function), f = std::move(f)](auto&&... args) mutable -> decltype(auto) {
    return trace_call(logger, function, f, std::forward<decltype(args)>(args)...);
  };
}

// A function that runs on its first call only; later calls return no value (an empty optional,
// or nothing for a function without a result). Keep it as a static for once per program, or as a
// member for once per object.
template <typename F>
class CallableOnce {
 public:
  explicit CallableOnce(F f) : f_(std::move(f)) {}
  CallableOnce(const CallableOnce&) = delete;
  CallableOnce& operator=(const CallableOnce&) = delete;

  template <typename... Args>
  auto operator()(Args&&... args) {
    using Result = std::invoke_result_t<F&, Args...>;
    if constexpr (std::is_void_v<Result>) {
      if (!called_.exchange(true)) std::invoke(f_, std::forward<Args>(args)...);
    } else {
      std::optional<Result> result;
      if (!called_.exchange(true)) result.emplace(std::invoke(f_, std::forward<Args>(args)...));
      return result;
    }
  }
  bool called() const { return called_.load(); }

 private:
  F f_;
  std::atomic<bool> called_{false};
};

template <typename F>
using callable_once = CallableOnce<F>;
template <typename F>
using callable_once_per_instance = CallableOnce<F>;

// What `user_action` logs about a handler.
struct UserAction {
  std::string_view class_name;
  std::string_view method_name;
  std::optional<std::string> custom_message = std::nullopt;
  bool log_function_arguments = false;
  LogOptions log_options = {};
};

// `handler` wrapped so that each call first logs, through `log_user_action` on `logger`,
// "<message>, being handled by method <class>.<method>() in module <module>" (and " with args:
// (...) and kwargs: {}" when asked), located where the wrapper was made.
template <typename F>
auto user_action(Logger& logger, UserAction action, F handler,
                 const std::source_location& where = std::source_location::current()) {
  std::string message = action.custom_message ? *action.custom_message : detail::user_action_message_for(action.method_name);
  LogOptions options = updated_with_location_override(
      action.log_options, CallerLocation{where.file_name(), static_cast<int>(where.line()), {}},
      std::string(action.method_name));
  std::string module(module_name_of(where.file_name()));
  return [&logger, action = std::move(action), message = std::move(message), options = std::move(options),
          module = std::move(module), handler = std::move(handler)](auto&&... args) mutable -> decltype(auto) {
    if (logger.is_enabled_for(Level::INFO)) {
      if (action.log_function_arguments) {
        std::string positional = detail::argument_list({}, args...);
        if (sizeof...(args) == 1) positional += ",";
        logger.log_user_action_with(options,
                                    "{}, being handled by method {}.{}() in module {} with args: {} and kwargs: {}",
                                    message, action.class_name, action.method_name, module,
                                    "(" + positional + ")", "{}");
      } else {
        logger.log_user_action_with(options, "{}, being handled by method {}.{}() in module {}", message,
                                    action.class_name, action.method_name, module);
      }
    }
    return std::invoke(handler, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace quarn::log
