// One log record: what a caller logged, where, when and on which thread, with its template and
// typed arguments kept apart until a handler writes it.
//
// A record lives for one logging call: it refers to the caller's arguments and options and is
// handed to the handlers on the calling thread before the call returns. Handlers that keep
// anything keep the composed texts, never the record. A record is used by one thread only; its
// composed message is cached on first use.
//
// The message is the template filled from the arguments (`get_message`), framed when the record
// asks for a section. The unique unformatted message (`get_unique_unformatted_message`) is the
// template with every field blanked to "{}" except fields written "{:>}", nested records and
// exceptions: the key by which telemetry counts log lines.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "desktop_utils/log/level.h"

namespace quarn::log {

// A caller location that replaces the real one in a record.
struct LocationOverride {
  std::string file;
  std::string function;
  int line = 0;
};

// Options a caller attaches to one record.
struct LogOptions {
  bool section_delimiter = false;     // frame the message as a section
  bool subsection_delimiter = false;  // frame it as a subsection
  bool remote_log = false;            // send to telemetry whatever the level
  bool no_remote_log = false;         // never send to telemetry
  std::optional<LocationOverride> location_override;
  bool exc_info = false;         // attach the exception being handled (a misuse outside a handler)
  std::exception_ptr exception;  // attach this exception (wins over exc_info)
};

// Where a record was logged from.
struct CallerLocation {
  std::string file;
  int line = 0;
  std::string function;
};

// The exception a record carries. Empty (no exception) when exception information was asked for
// outside an exception handler.
struct ExceptionInfo {
  std::exception_ptr exception;
  std::string stack;  // the call stack where the record was made, oldest frame first (may be empty)

  bool empty() const { return !exception; }
  // The exception's class name without namespaces ("system_error"); "NoneType" when empty.
  std::string class_name() const;
  // Its text (`what()`), or "" when it has none.
  std::string message() const;
  // The lines a log file shows under the record: the stack (when known) and, for every
  // exception of a nested chain, "Class: text", causes first.
  std::string format() const;
};

// The module a source path stands for: its base name without the source extension; for a dotted
// name, its last part; "Unknown module" when there is none.
std::string_view module_name_of(std::string_view path);

// The class name of an exception object without namespaces.
std::string exception_class_name(const std::exception& error);

namespace detail {

// How a record argument shows in the unique unformatted message when its own type decides.
struct ArgumentTraits {
  const void* value = nullptr;
  // Appends the replacement for the field; null when the field follows the template.
  void (*unique_field)(const void* value, std::string& out) = nullptr;
};

void append_exception_field(const std::exception& error, std::string& out);

template <typename T>
concept HasUniqueUnformattedMessage = requires(const T& value) {
  { value.get_unique_unformatted_message() } -> std::convertible_to<std::string>;
};

// An exception that may carry the operating system's error number (`error_number()`).
template <typename T>
concept CarriesErrorNumber = std::is_base_of_v<std::exception, T> && requires(const T& value) {
  { value.error_number() } -> std::convertible_to<std::optional<int>>;
};

void append_error_number_field(const std::exception& error, std::optional<int> error_number, std::string& out);

template <typename T>
constexpr ArgumentTraits traits_of(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasUniqueUnformattedMessage<U>) {
    return {&value, [](const void* p, std::string& out) {
              out += static_cast<const U*>(p)->get_unique_unformatted_message();
            }};
  } else if constexpr (CarriesErrorNumber<U>) {
    return {&value, [](const void* p, std::string& out) {
              const U& error = *static_cast<const U*>(p);
              append_error_number_field(error, std::optional<int>(error.error_number()), out);
            }};
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return {&value, [](const void* p, std::string& out) {
              append_exception_field(*static_cast<const U*>(p), out);
            }};
  } else {
    return {};
  }
}

}  // namespace detail

class LogRecord {
 public:
  LogRecord() = default;
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  // Standard fields.
  std::string_view name;      // logger name
  Level level = Level::NOTSET;
  std::string_view pathname;  // source path of the caller (or of the module)
  int lineno = 0;             // 0 when the module's path stands for the caller
  std::string_view func_name;
  std::string_view msg;       // the template
  std::optional<ExceptionInfo> exc_info;
  int process = 0;
  std::string thread_name;
  std::chrono::system_clock::time_point created;
  const LogOptions* options = nullptr;

  std::string level_name() const { return log::level_name(level); }
  // The module column: the base name of the path without its source extension; for a dotted
  // name, its last part; "Unknown module" for a path that has none.
  std::string_view module() const;
  // Milliseconds within the second of `created`.
  int msecs() const;

  // The template filled from the arguments, framed as a section or subsection when asked for.
  // Without arguments the template is the message as it stands. Throws what a formatter throws
  // (a handler's error policy reports it), except that a run-time template that cannot be filled
  // gives its raw text and the arguments (see `template_error`).
  const std::string& get_message() const;
  std::string get_unique_unformatted_message() const;

  // The arguments (referred to, not copied) and their traits, one per argument.
  void set_arguments(fmt::format_args args, std::span<const detail::ArgumentTraits> traits,
                     bool runtime_template);
  std::size_t argument_count() const { return traits_.size(); }
  bool has_runtime_template() const { return runtime_template_; }
  // Why a run-time template could not be filled; empty when it could.
  const std::string& template_error() const { return template_error_; }

 private:
  fmt::format_args args_;
  std::span<const detail::ArgumentTraits> traits_;
  bool runtime_template_ = false;
  mutable std::optional<std::string> message_;
  mutable std::string template_error_;
};

// Replaces the text that follows the HTTP client's retry notice ("Retrying (N attempts remain)
// after connection broken by '...': ") with "{}".
std::string blank_retry_notice(std::string text);

// The thread name of the calling thread as records show it: by default the thread registry's name
// (`current_thread_name()`); tests plug in their own.
using ThreadNameProvider = std::string (*)();
void set_thread_name_provider(ThreadNameProvider provider);  // null restores the default
std::string current_thread_name_for_log();

// The wall clock that stamps records and times rotations (tests fix it).
using LogClock = std::chrono::system_clock::time_point (*)();
void set_log_clock(LogClock clock);  // null restores the system clock
std::chrono::system_clock::time_point log_clock_now();

}  // namespace quarn::log

// Exceptions format as their text.
template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<std::exception, T>>>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const std::exception& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.what(), ctx);
  }
};

// A record formats as <LogRecord: name, level number, path, line, "template">.
template <>
struct fmt::formatter<quarn::log::LogRecord> : fmt::formatter<std::string_view> {
  auto format(const quarn::log::LogRecord& record, fmt::format_context& ctx) const
      -> decltype(ctx.out());
};
