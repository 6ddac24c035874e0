// Loggers: the named nodes of the process's one tree of loggers, through which every record
// passes to the handlers.
//
// Loggers are made on first request by name (`logger_named`) and live to the end of the process,
// so references to them never dangle. A logger's parent is the nearest existing logger whose name
// is a dotted prefix of its own ("quarn_root.engine" for "quarn_root.engine.sync.core.x"), the
// process root "root" at the top. A logger without a level of its own takes its parent's; a
// record reaches the handlers of the logger and of each parent up to the first that does not
// pass records on. When no handler is met at all, WARNING and above go to standard error.
//
// Threads: any thread may log. The tree, levels, handler lists and propagation flags are guarded
// by one registry lock, taken only to configure; logging reads an atomic effective level (one load
// and one compare for a disabled level) and an immutable snapshot of the handlers the record
// reaches, which configuration swaps in whole (reading it takes no lock and copies nothing).
// Templates are filled only when a handler writes the record.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/level.h"
#include "desktop_utils/log/record.h"
#include "desktop_utils/snapshot_cell.h"

namespace quarn::log {

// A run-time template with the location of the call that passed it.
struct RuntimeTemplate {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  RuntimeTemplate(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // The source file a module logger was made for.
  const std::optional<std::string>& file_path() const { return file_path_; }

  bool is_enabled_for(Level level) const noexcept {
    return static_cast<int>(level) >= effective_level_.load(std::memory_order_relaxed);
  }
  Level level() const;
  void set_level(Level level);
  Level get_effective_level() const { return static_cast<Level>(effective_level_.load(std::memory_order_relaxed)); }
  bool propagate() const;
  void set_propagate(bool propagate);
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  HandlerList handlers() const;
  Logger* parent() const { return parent_.load(std::memory_order_acquire); }

  // This logger, then each parent up to the top.
  std::vector<Logger*> hierarchy();
  // The same, stopping after the first logger that does not pass records on.
  std::vector<Logger*> propagation_hierarchy();
  // The hierarchy without this logger.
  std::vector<Logger*> ancestors();
  // The handlers a record of this logger reaches, in order.
  HandlerList relevant_handlers() const;

  // Logs a record whose template is checked at compile time.
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void log(Level level, const LogOptions& options, const std::source_location& where,
           fmt::format_string<Args...> templ, Args&&... args) {
    fmt::string_view text = templ;
    log_with_arguments(level, options, where, std::string_view(text.data(), text.size()), false, true, args...);
  }
  // Logs a message without arguments: it stands as it is, braces included.
  void log(Level level, const LogOptions& options, const std::source_location& where, std::string_view message) {
    log_record(level, options, where, message, {}, {}, false, true);
  }
  // Logs a record whose template is made at run time (`fmt::runtime(text)`). A template that
  // cannot be filled is written raw with its arguments, followed by a misuse warning.
  template <typename... Args>
  void log(Level level, const LogOptions& options, const std::source_location& where,
           fmt::basic_runtime<char> templ, Args&&... args) {
    log_with_arguments(level, options, where, std::string_view(templ.str.data(), templ.str.size()), true, true,
                       args...);
  }

  // A level below DEBUG: writes nothing.
  template <typename... Args>
  void below_debug(Args&&...) {}

  // INFO "User UI action logged: {}" with `message` in the placeholder; the arguments fill the
  // message's own placeholders.
  template <typename... Args>
  void log_user_action(RuntimeTemplate message, const Args&... args) {
    log_user_action_with({}, message, args...);
  }
  template <typename... Args>
  void log_user_action_with(const LogOptions& options, RuntimeTemplate message, const Args&... args) {
    if (!is_enabled_for(Level::INFO)) return;
    std::string templ = fmt::format("User UI action logged: {}", message.text);
    log_with_arguments(Level::INFO, options, message.where, templ, true, true, args...);
  }
  // INFO "Current memory usage: {} bytes" with the resident memory of the process.
  void log_memory_usage(const std::source_location& where = std::source_location::current());

  // WARNING "LOGGING MISUSE WARNING: {}" with `message` in the placeholder, unless misuse warnings
  // are off for this logger; a warning about such a warning is never raised. Never throws.
  template <typename... Args>
  void warn_about_logging_misuse(RuntimeTemplate message, const Args&... args) noexcept {
    try {
      if (misuse_warnings_disabled_.load(std::memory_order_relaxed)) return;
      std::string templ = fmt::format("LOGGING MISUSE WARNING: {}", message.text);
      log_with_arguments(Level::WARNING, misuse_warning_options({}), message.where, templ, true, false, args...);
    } catch (...) {
    }
  }
  void disable_misuse_warnings() { misuse_warnings_disabled_.store(true); }

  // Hands a record to the handlers it reaches (or to standard error when there are none).
  void handle(const LogRecord& record);

  // The core of every logging call: builds the record and hands it on.
  void log_record(Level level, const LogOptions& options, const std::source_location& where, std::string_view templ,
                  fmt::format_args args, std::span<const detail::ArgumentTraits> traits, bool runtime_template,
                  bool misuse_warnings_allowed);

 private:
  friend class LoggerRegistry;
  Logger(std::string name, std::optional<std::string> file_path);

  template <typename... Args>
  void log_with_arguments(Level level, const LogOptions& options, const std::source_location& where,
                          std::string_view templ, bool runtime_template, bool misuse_warnings_allowed,
                          const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      log_record(level, options, where, templ, {}, {}, runtime_template, misuse_warnings_allowed);
    } else {
      auto store = fmt::make_format_args(args...);
      const std::array<detail::ArgumentTraits, sizeof...(Args)> traits{detail::traits_of(args)...};
      log_record(level, options, where, templ, fmt::format_args(store), traits, runtime_template,
                 misuse_warnings_allowed);
    }
  }

  static LogOptions misuse_warning_options(LogOptions options);

  const std::string name_;
  const std::optional<std::string> file_path_;
  std::atomic<int> effective_level_{static_cast<int>(Level::WARNING)};
  std::atomic<Logger*> parent_{nullptr};
  std::atomic<bool> misuse_warnings_disabled_{false};
  // Guarded by the registry lock.
  Level level_ = Level::NOTSET;
  bool propagate_ = true;
  HandlerList handlers_;
  // The handlers a record reaches, replaced under the registry lock on every change.
  SnapshotCell<HandlerList> relevant_;
};

// The logger of that name, made on first request. "root" is the process root; "" names it too.
Logger& logger_named(std::string_view name);
// The same, remembering the source file a module logger is made for (kept from the first request).
Logger& logger_named(std::string_view name, std::string_view file_path);
// Every logger made so far, by name.
std::vector<Logger*> all_loggers();

// From this level up, records carry the caller's location even on module loggers (the lowest
// level by default; the program sets WARNING). Set during start-up.
void set_stack_snapshot_threshold(Level level);
Level stack_snapshot_threshold();

// Whether misuse warnings also go to telemetry (the program turns this on).
void set_misuse_warnings_go_remote(bool remote);

// The location of a caller as records show it ("(unknown file)", 0, "(unknown function)" when
// unknown).
CallerLocation find_log_caller_location(const std::source_location& where = std::source_location::current());

// A copy of the options whose location override is the given location (with `function_name` in
// place of its function when given); an override the caller already set stays.
LogOptions updated_with_location_override(LogOptions options, const CallerLocation& location,
                                          std::optional<std::string> function_name = std::nullopt);

// The function name a record shows for a location: the name without its return type and
// parameters ("quarn::SyncThread::run"), a part of the location's own text.
std::string_view function_name_of(const std::source_location& where);

namespace detail {
// The lowest level any logger has enabled: a level below it is disabled everywhere.
inline constinit std::atomic<int> g_lowest_enabled_level{static_cast<int>(Level::WARNING)};

inline bool may_be_enabled(Level level) noexcept {
  return static_cast<int>(level) >= g_lowest_enabled_level.load(std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace quarn::log
