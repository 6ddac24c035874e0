// Start-up diagnostics written to the log, the application-state dump, and the size tags of
// transfer metrics.
//
// Free functions; any thread may call them (`log_system_info` runs once at start).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quarn {

// What the application's framework controller offers the state dump: logging the engine's
// internal state (with `safe_state_only`, only what can be read without risk of a deadlock).
class SyncFrameworkStateDumper {
 public:
  virtual ~SyncFrameworkStateDumper() = default;
  virtual void dump_sync_framework_state(bool safe_state_only) = 0;
};

// Logs at INFO the version and build hash with the system and processor, the locale, the local
// time-zone offset, the runtime and TLS library versions; then runs `log_diagnostic_info` (the
// application's diagnostic reporter) when one is given.
void log_system_info(const std::function<void()>& log_diagnostic_info = {});

// Asks the controller (when one is given) to dump the framework's state, safe parts only, then
// logs at DEBUG the stack of every thread.
void dump_application_state(SyncFrameworkStateDumper* sync_framework_controller);

// The telemetry tag of a file size: "lt-100KB", "100KB-1MB", "1MB-5MB", "5MB-100MB",
// "100MB-500MB" or "gte-500MB" (KB = 1024 bytes, MB = 1024 KB).
std::string get_file_size_bucket(std::uint64_t file_size);

// The user's default locale as (language code, encoding) from LC_ALL, LC_CTYPE or LANG, e.g.
// "en_US, UTF-8"; "None, None" when none is set (or it is "C" / "POSIX").
std::string default_locale_text();

}  // namespace quarn
