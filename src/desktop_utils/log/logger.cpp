/*
 * Keeps the process's tree of loggers and carries records from a logging call to the handlers. One
 * registry owns the loggers; a change to the tree, a level, a handler list or a propagation flag
 * is made under its lock and ends in refresh_locked(), which works out each logger's effective
 * level and handler snapshot in advance. log_record() then builds a record and handle() passes it
 * to the handlers in that snapshot, without the registry lock. A change made without the refresh
 * would not reach the logging path.
 */
#include "desktop_utils/log/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "desktop_utils/quarn_assert.h"

namespace quarn::log {

namespace {

constexpr std::string_view kProcessRootName = "root";

// NOTSET is 0, so until the program raises this, records of the standard levels carry the full
// location of their call.
std::atomic<int> g_stack_snapshot_threshold{static_cast<int>(Level::NOTSET)};
std::atomic<bool> g_misuse_warnings_go_remote{false};

// The cached process id; 0 means it is not known yet.
std::atomic<int> g_pid{0};

// Asks the system once and then answers from the cache. After a fork the child would inherit its
// parent's id, so a fork handler stores the child's own.
int cached_pid() {
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // Registered before the id is cached: a fork between the two steps in the other order would
    // leave the child with its parent's id. The static makes the registration happen once.
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(static_cast<int>(::getpid())); });
      return true;
    }();
    (void)registered;
    pid = static_cast<int>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Where a record goes when no handler takes it: WARNING and above, message only, on standard error.
void write_last_resort(const LogRecord& record) {
  if (record.level < Level::WARNING) return;
  // Logging must not throw into the program from here, and there is no further place to report a
  // failure to.
  try {
    std::string line = record.get_message();
    line += '\n';
    write_all(original_stderr_fd(), line);
  } catch (...) {
  }
}

}  // namespace

// The tree of loggers. Made on first use and never destroyed, so that loggers stay valid while the
// process ends.
class LoggerRegistry {
 public:
  static LoggerRegistry& instance() {
    static LoggerRegistry* registry = new LoggerRegistry();
    return *registry;
  }

  // Finds or makes a logger, all under the lock, so two threads asking for one name get the same
  // object. For a name that exists, the given file path is ignored.
  Logger& get(std::string_view name, std::optional<std::string_view> file_path) {
    if (name.empty()) name = kProcessRootName;
    std::lock_guard guard(mutex_);
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    std::optional<std::string> path;
    if (file_path) path.emplace(*file_path);
    auto logger = std::unique_ptr<Logger>(new Logger(std::string(name), std::move(path)));
    Logger& added = *logger;
    loggers_.emplace(added.name(), std::move(logger));
    // The new logger's parent is its nearest existing ancestor; loggers below it that hung on an
    // ancestor of it now hang on it.
    added.parent_.store(nearest_ancestor(added.name()));
    std::string prefix = added.name() + ".";
    // With "a.b.c" hanging on the root, adding "a.b" moves it below "a.b". Adding "a" later moves
    // "a.b" but leaves "a.b.c", whose parent "a.b" already lies below "a".
    for (auto& [other_name, other] : loggers_) {
      if (other.get() == &added || !other_name.starts_with(prefix)) continue;
      Logger* parent = other->parent();
      if (parent == nullptr || parent == root_ || !parent->name().starts_with(prefix)) other->parent_.store(&added);
    }
    // The parent links must be final by now, since the new logger inherits its level and handlers
    // through them.
    refresh_locked();
    return added;
  }

  std::vector<Logger*> all() {
    std::lock_guard guard(mutex_);
    std::vector<Logger*> out;
    for (auto& [name, logger] : loggers_) out.push_back(logger.get());
    return out;
  }

  // Not recursive: code that holds it must read level_ and propagate_ directly, as level() and
  // propagate() would lock it again.
  std::mutex& mutex() { return mutex_; }

  // Recomputes every effective level, the lowest enabled level and every handler snapshot.
  void refresh_locked() {
    // Starts one above CRITICAL and drops to the lowest effective level found. With loggers at 30,
    // 10 and 40 it ends at 10, and QLOG statements below 10 stop before they look up their logger.
    int lowest = static_cast<int>(Level::CRITICAL) + 1;
    for (auto& [name, logger] : loggers_) {
      Level effective = Level::NOTSET;
      // The nearest logger with a level of its own decides; NOTSET means "ask the parent".
      for (Logger* l = logger.get(); l != nullptr; l = l->parent()) {
        if (l->level_ != Level::NOTSET) {
          effective = l->level_;
          break;
        }
      }
      logger->effective_level_.store(static_cast<int>(effective), std::memory_order_relaxed);
      lowest = std::min(lowest, static_cast<int>(effective));
      HandlerList relevant;
      // Own handlers come first, then those of each parent. Nothing removes duplicates: a handler
      // added to both a logger and its parent is listed twice and gets the record twice.
      for (Logger* l = logger.get(); l != nullptr; l = l->parent()) {
        relevant.insert(relevant.end(), l->handlers_.begin(), l->handlers_.end());
        if (!l->propagate_) break;
      }
      // Most changes touch few loggers, so a snapshot that would come out the same is left in
      // place.
      if (*logger->relevant_.read() != relevant) logger->relevant_.replace(std::move(relevant));
    }
    detail::g_lowest_enabled_level.store(lowest, std::memory_order_relaxed);
  }

 private:
  // Runs inside the initialization of instance(), so it must not call anything that goes back
  // through instance(), such as set_level(). It sets the fields directly; no other thread can
  // reach the registry yet.
  LoggerRegistry() {
    auto root = std::unique_ptr<Logger>(new Logger(std::string(kProcessRootName), std::nullopt));
    root->level_ = Level::WARNING;
    root_ = root.get();
    loggers_.emplace(root->name(), std::move(root));
    refresh_locked();
  }

  Logger* nearest_ancestor(const std::string& name) {
    // Cuts the name at its last point, again and again: "quarn_root.engine.sync" tries
    // "quarn_root.engine", then "quarn_root", then falls to the process root. The test for dot > 0
    // also keeps dot - 1 from wrapping around.
    for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
      auto it = loggers_.find(std::string_view(name).substr(0, dot));
      if (it != loggers_.end()) return it->second.get();
    }
    return name == kProcessRootName ? nullptr : root_;
  }

  std::mutex mutex_;
  // Entries are never removed, which keeps handed-out references valid. std::less<> lets a
  // string_view be looked up without making a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  Logger* root_ = nullptr;
};

Logger::Logger(std::string name, std::optional<std::string> file_path)
    : name_(std::move(name)), file_path_(std::move(file_path)) {}

Level Logger::level() const {
  std::lock_guard guard(LoggerRegistry::instance().mutex());
  return level_;
}

void Logger::set_level(Level level) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard guard(registry.mutex());
  level_ = level;
  registry.refresh_locked();
}

bool Logger::propagate() const {
  std::lock_guard guard(LoggerRegistry::instance().mutex());
  return propagate_;
}

void Logger::set_propagate(bool propagate) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard guard(registry.mutex());
  propagate_ = propagate;
  registry.refresh_locked();
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard guard(registry.mutex());
  // Adding the same handler object twice to one logger has no effect.
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) handlers_.push_back(std::move(handler));
  registry.refresh_locked();
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard guard(registry.mutex());
  std::erase(handlers_, handler);
  registry.refresh_locked();
}

HandlerList Logger::handlers() const {
  std::lock_guard guard(LoggerRegistry::instance().mutex());
  return handlers_;
}

// Needs no lock, as the parent links are atomic; propagation_hierarchy() takes it because
// propagate_ is a plain field.
std::vector<Logger*> Logger::hierarchy() {
  std::vector<Logger*> out;
  for (Logger* l = this; l != nullptr; l = l->parent()) out.push_back(l);
  return out;
}

std::vector<Logger*> Logger::propagation_hierarchy() {
  std::lock_guard guard(LoggerRegistry::instance().mutex());
  std::vector<Logger*> out;
  for (Logger* l = this; l != nullptr; l = l->parent()) {
    out.push_back(l);
    if (!l->propagate_) break;
  }
  return out;
}

std::vector<Logger*> Logger::ancestors() {
  std::vector<Logger*> out = hierarchy();
  // hierarchy() starts with this logger, so there is always a first element to erase.
  out.erase(out.begin());
  return out;
}

HandlerList Logger::relevant_handlers() const { return *relevant_.read(); }

// Works on one snapshot throughout, so a handler added or removed meanwhile counts from the next
// record on. The logger's own level is not tested here, only that of each handler.
void Logger::handle(const LogRecord& record) {
  auto handlers = relevant_.read();
  for (const auto& handler : *handlers) {
    if (record.level >= handler->level()) handler->handle(record);
  }
  // Only an empty list leads to standard error; handlers that all refuse the record by level do
  // not.
  if (handlers->empty()) write_last_resort(record);
}

void Logger::log_memory_usage(const std::source_location& where) {
  // Tested first so that a disabled level does not cost reading the file.
  if (!is_enabled_for(Level::INFO)) return;
  long long resident_bytes = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    long long size_pages = 0;
    long long resident_pages = 0;
    // Both numbers count pages: 2500 resident pages of 4096 bytes give 10240000 bytes. If the file
    // cannot be opened or read, the record shows 0.
    if (std::fscanf(statm, "%lld %lld", &size_pages, &resident_pages) == 2) {
      resident_bytes = resident_pages * ::sysconf(_SC_PAGESIZE);
    }
    std::fclose(statm);
  }
  log(Level::INFO, {}, where, "Current memory usage: {} bytes", resident_bytes);
}

LogOptions Logger::misuse_warning_options(LogOptions options) {
  // A choice already made in the options stands; the global switch only fills in where neither
  // flag is set.
  if (g_misuse_warnings_go_remote.load(std::memory_order_relaxed) && !options.remote_log && !options.no_remote_log) {
    options.remote_log = true;
  }
  return options;
}

// Does not test whether the level is enabled; callers such as the QLOG macros do that first. The
// location comes from an override if there is one, else from the call, or from the module's path
// alone for levels below the snapshot threshold.
void Logger::log_record(Level level, const LogOptions& options, const std::source_location& where,
                        std::string_view templ, fmt::format_args args, std::span<const detail::ArgumentTraits> traits,
                        bool runtime_template, bool misuse_warnings_allowed) {
  LogRecord record;
  record.name = name_;
  record.level = level;
  if (options.location_override) {
    record.pathname = options.location_override->file;
    record.lineno = options.location_override->line;
    record.func_name = options.location_override->function;
  } else if (static_cast<int>(level) >= g_stack_snapshot_threshold.load(std::memory_order_relaxed) || !file_path_) {
    record.pathname = where.file_name();
    record.lineno = static_cast<int>(where.line());
    record.func_name = function_name_of(where);
  } else {
    // Frequent low-level records of a module stand on the module's path alone.
    record.pathname = *file_path_;
  }
  bool exception_missing = false;
  if (options.exception || options.exc_info) {
    // An exception given in the options wins over the one being handled. Outside a catch block
    // std::current_exception() is null; the record is still written, and the misuse warning
    // follows it.
    std::exception_ptr exception = options.exception ? options.exception : std::current_exception();
    exception_missing = !exception;
    // C++ exceptions carry no stack of their own: the stack where the record is made stands in.
    record.exc_info.emplace(ExceptionInfo{exception, exception ? format_current_stack(1) : std::string()});
  }
  record.msg = templ;
  record.process = cached_pid();
  record.thread_name = current_thread_name_for_log();
  record.created = log_clock_now();
  // A pointer, not a copy: it can be relied on only until this call returns.
  record.options = &options;
  record.set_arguments(args, traits, runtime_template);
  if (runtime_template) {
    try {
      (void)record.get_message();
    } catch (...) {
      // The handlers meet the same failure and report it through their error policy.
    }
  }
  handle(record);
  // Misuse warnings come through here themselves with this flag false, so a faulty warning cannot
  // raise another one without end.
  if (!misuse_warnings_allowed) return;
  if (exception_missing) {
    warn_about_logging_misuse(RuntimeTemplate(
        "Logger.exception() and Logger._log(exc_info=True) should only be called from an exception handler.", where));
  }
  if (!record.template_error().empty()) {
    warn_about_logging_misuse(RuntimeTemplate("Log template {:>} could not be filled from {} arguments: {}", where),
                              templ, traits.size(), record.template_error());
  }
}

Logger& logger_named(std::string_view name) { return LoggerRegistry::instance().get(name, std::nullopt); }

Logger& logger_named(std::string_view name, std::string_view file_path) {
  return LoggerRegistry::instance().get(name, file_path);
}

std::vector<Logger*> all_loggers() { return LoggerRegistry::instance().all(); }

void set_stack_snapshot_threshold(Level level) { g_stack_snapshot_threshold.store(static_cast<int>(level)); }

Level stack_snapshot_threshold() { return static_cast<Level>(g_stack_snapshot_threshold.load()); }

void set_misuse_warnings_go_remote(bool remote) { g_misuse_warnings_go_remote.store(remote); }

CallerLocation find_log_caller_location(const std::source_location& where) {
  if (where.line() == 0 && std::string_view(where.file_name()).empty()) {
    return {"(unknown file)", 0, "(unknown function)"};
  }
  return {where.file_name(), static_cast<int>(where.line()), std::string(function_name_of(where))};
}

LogOptions updated_with_location_override(LogOptions options, const CallerLocation& location,
                                          std::optional<std::string> function_name) {
  if (!options.location_override) {
    options.location_override =
        LocationOverride{location.file, function_name ? std::move(*function_name) : location.function, location.line};
  }
  return options;
}

std::string_view function_name_of(const std::source_location& where) {
  std::string_view signature = where.function_name();
  // "void quarn::Foo::bar(int)" -> "quarn::Foo::bar"; template arguments may hold blanks.
  std::size_t open = signature.find('(');
  std::string_view head = signature.substr(0, open);
  int depth = 0;
  std::size_t start = 0;
  // The name starts after the last blank outside angle brackets. In "std::map<int, int> ns::f" the
  // blank after the comma is at depth 1 and is skipped, the one after ">" counts, and "ns::f" is
  // left.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++depth;
    if (head[i] == '>') --depth;
    if (head[i] == ' ' && depth == 0) start = i + 1;
  }
  return head.substr(start);
}

}  // namespace quarn::log
