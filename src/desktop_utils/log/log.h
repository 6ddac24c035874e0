// Logger lookup, the names of the logger tree, and the logging statements (QLOG_...).
//
// Every module logs through a logger of its own below "quarn_root", named by the module's path
// with points between the parts: the program's modules below "quarn_root.engine", the utility
// library's below "quarn_root.desktop_utils". Module loggers carry no level and no handlers of
// their own, so those of "quarn_root" apply. The statements are described in log/log.h, which
// code outside the utility library includes. Any thread may call.
//
// File and console handlers buffer their lines (see BufferedHandler): a crash may lose at most the
// last second of records below WARNING; WARNING and above are written before the call returns.
#pragma once

#include <atomic>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "desktop_utils/log/logger.h"

namespace quarn::log {

inline constexpr std::string_view ROOT_LOGGER_NAME = "quarn_root";
inline constexpr std::string_view ENGINE_ROOT_LOGGER_NAME = "quarn_root.engine";
inline constexpr std::string_view DESKTOP_UTILS_ROOT_LOGGER_NAME = "quarn_root.desktop_utils";

// The folder that holds the program's source packages (the "src" folder of this build).
const std::string& source_root_directory();

// The dotted name of a source file below a folder ("sync/core/sync_thread.cpp" gives
// "sync.core.sync_thread"); no value when the file is not below the folder.
std::optional<std::string> dotted_module_path(std::string_view file_path, std::string_view root_directory);

// The logger of a source file, made on first request: "quarn_root.engine." followed by the
// file's dotted path below the source root for the program's files, the library's module logger
// for files of the utility library, and the engine logger for no path or a file elsewhere.
Logger& get_logger(std::string_view file_path = {});

// An object's own logger when it offers one (`obj.logger()`), else `fallback`.
template <typename T>
Logger& get_logger_for_object(const T& object, Logger& fallback) {
  if constexpr (requires { { object.logger() } -> std::convertible_to<Logger&>; }) {
    return object.logger();
  } else {
    return fallback;
  }
}

namespace library {

// The module logger of a library file: `package_root_logger_name` followed by the file's dotted
// path below `package_source_root_directory`; the package root logger itself for a file that is
// not below that folder.
Logger& get_logger(std::string_view file_path, std::string_view package_source_root_directory,
                   std::string_view package_root_logger_name = DESKTOP_UTILS_ROOT_LOGGER_NAME);

// An object's own logger, else the library's root logger.
template <typename T>
Logger& get_logger_for_object(const T& object) {
  return log::get_logger_for_object(object, logger_named(DESKTOP_UTILS_ROOT_LOGGER_NAME));
}

}  // namespace library

namespace detail {

// The logger of one logging statement, looked up the first time the statement logs.
class CallSite {
 public:
  constexpr explicit CallSite(const char* file) : file_(file) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  Logger& logger() {
    Logger* known = logger_.load(std::memory_order_acquire);
    return known != nullptr ? *known : resolve();
  }

 private:
  Logger& resolve();

  const char* file_;
  std::atomic<Logger*> logger_{nullptr};
};

}  // namespace detail

}  // namespace quarn::log

// Logging statements: see log/log.h.
#define QLOG_TO(logger, level, ...)                                                              \
  do {                                                                                           \
    auto& qlog_logger_ = (logger);                                                               \
    const ::quarn::log::Level qlog_level_ = (level);                                             \
    if (qlog_logger_.is_enabled_for(qlog_level_))                                                \
      qlog_logger_.log(qlog_level_, ::quarn::log::LogOptions{}, std::source_location::current(), \
                       __VA_ARGS__);                                                             \
  } while (0)

#define QLOG_OPT(level, options, ...)                                                                    \
  do {                                                                                                   \
    const ::quarn::log::Level qlog_level_ = (level);                                                     \
    if (::quarn::log::detail::may_be_enabled(qlog_level_)) {                                             \
      static constinit ::quarn::log::detail::CallSite qlog_site_{__FILE__};                              \
      ::quarn::log::Logger& qlog_logger_ = qlog_site_.logger();                                          \
      if (qlog_logger_.is_enabled_for(qlog_level_))                                                      \
        qlog_logger_.log(qlog_level_, ::quarn::log::LogOptions options, std::source_location::current(), \
                         __VA_ARGS__);                                                                   \
    }                                                                                                    \
  } while (0)

#define QLOG(level, ...) QLOG_OPT(level, {}, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG(::quarn::log::Level::DEBUG, __VA_ARGS__)
#define QLOG_INFO(...) QLOG(::quarn::log::Level::INFO, __VA_ARGS__)
#define QLOG_WARNING(...) QLOG(::quarn::log::Level::WARNING, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG(::quarn::log::Level::ERROR, __VA_ARGS__)
#define QLOG_CRITICAL(...) QLOG(::quarn::log::Level::CRITICAL, __VA_ARGS__)
#define QLOG_EXCEPTION(...) QLOG_OPT(::quarn::log::Level::ERROR, {.exc_info = true}, __VA_ARGS__)
