// The program's logging entry points.
//
// Every module logs through the logger of its own source file, with brace templates that are
// checked at compile time and filled only when the level is enabled:
//
//   QLOG_INFO("Uploaded {} bytes of {}", size, name);
//   QLOG_OPT(::quarn::log::Level::WARNING, {.no_remote_log = true}, "Retrying {}", what);
//   QLOG_TO(logger, ::quarn::log::Level::DEBUG, "...");      // a logger chosen by the caller
//
// A disabled level costs one load and one compare. Thread-safe: any thread may log.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quarn::log {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// A caller location that replaces the real one in a record.
struct LocationOverride {
  std::string file;
  std::string function;
  int line = 0;
};

// Options a caller attaches to one record.
struct LogOptions {
  bool section_delimiter = false;
  bool subsection_delimiter = false;
  bool remote_log = false;
  bool no_remote_log = false;
  std::optional<LocationOverride> location_override;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  bool is_enabled_for(Level level) const;

  template <typename... Args>
  void log(Level level, const LogOptions& options, std::source_location where,
           fmt::format_string<Args...> templ, Args&&... args) {
    write(level, options, where, std::string_view(fmt::string_view(templ).data(), fmt::string_view(templ).size()),
          fmt::format(templ, std::forward<Args>(args)...));
  }

 private:
  void write(Level level, const LogOptions& options, std::source_location where, std::string_view templ,
             std::string message);

  std::string name_;
};

// The logger of a source file (made on first request), or the engine logger without a path.
Logger& get_logger(std::string_view file_path = {});

}  // namespace quarn::log

#define QLOG_TO(logger, level, ...)                                                        \
  do {                                                                                     \
    auto& qlog_logger_ = (logger);                                                         \
    if (qlog_logger_.is_enabled_for(level))                                                \
      qlog_logger_.log(level, ::quarn::log::LogOptions{}, std::source_location::current(), \
                       __VA_ARGS__);                                                       \
  } while (0)

#define QLOG_OPT(level, options, ...)                                                            \
  do {                                                                                           \
    static ::quarn::log::Logger& qlog_logger_ = ::quarn::log::get_logger(__FILE__);              \
    if (qlog_logger_.is_enabled_for(level))                                                      \
      qlog_logger_.log(level, ::quarn::log::LogOptions options, std::source_location::current(), \
                       __VA_ARGS__);                                                             \
  } while (0)

#define QLOG(level, ...) QLOG_OPT(level, {}, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG(::quarn::log::Level::DEBUG, __VA_ARGS__)
#define QLOG_INFO(...) QLOG(::quarn::log::Level::INFO, __VA_ARGS__)
#define QLOG_WARNING(...) QLOG(::quarn::log::Level::WARNING, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG(::quarn::log::Level::ERROR, __VA_ARGS__)
#define QLOG_CRITICAL(...) QLOG(::quarn::log::Level::CRITICAL, __VA_ARGS__)
