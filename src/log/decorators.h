// The logging wrappers bound to the program's loggers: `trace` logs on the engine logger, and
// `user_action` on the logger of the object whose handler it wraps.
//
//   auto load = decorators::trace({"load", {"path"}}, [](const std::string& path) {...});
//   auto on_pause = decorators::user_action(*this, {.class_name = "StatusTab", .method_name = "onPauseClick"},
//                                           [this] { pause(); });
//
// An object's logger is its own (`obj.logger()`) when it has one, else the module logger of the
// file where the wrapper is made. What is logged is described in desktop_utils/log/decorators.h.
// Any thread may call the wrappers.
#pragma once

#include <source_location>
#include <utility>

#include "desktop_utils/log/decorators.h"
#include "log/log.h"

namespace quarn::log::decorators {

// `function` wrapped so that every call is traced on the engine logger.
template <typename F>
auto trace(TracedFunction function, F f) {
  return traced(get_logger(), std::move(function), std::move(f));
}

// Calls `f(args...)` traced on the engine logger.
template <typename F, typename... Args>
decltype(auto) trace_call(const TracedFunction& function, F&& f, Args&&... args) {
  return log::trace_call(get_logger(), function, std::forward<F>(f), std::forward<Args>(args)...);
}

// `handler` wrapped so that each call first logs the user action on `object`'s logger.
template <typename T, typename F>
auto user_action(const T& object, UserAction action, F handler,
                 const std::source_location& where = std::source_location::current()) {
  Logger& logger = get_logger_for_object(object, get_logger(where.file_name()));
  return log::user_action(logger, std::move(action), std::move(handler), where);
}

}  // namespace quarn::log::decorators
