/*
 * Gathers diagnostics for the log and turns raw values into short texts: the locale variables into
 * a language and encoding pair, a byte count into a size tag. The start-up report reads the
 * configuration and the local time zone, so both must be usable before it is called.
 */
#include "util/log_utils.h"

#include <gnu/libc-version.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <string_view>

#include "conf/configuration.h"
#include "desktop_utils/os_utils.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "util/time_utils.h"

namespace quarn {

std::string default_locale_text() {
  std::string_view name;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset and the search goes on, but the first non-empty one
    // decides: LC_ALL set to "C" gives "None, None" even when LANG names a language.
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  if (name.empty() || name == "C" || name == "POSIX") return "None, None";
  // The modifier is cut first so that it does not end up in the encoding: "de_DE.UTF-8@euro"
  // becomes "de_DE, UTF-8", and plain "de_DE" becomes "de_DE, None".
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  std::string_view language = name;
  std::string_view encoding = "None";
  if (auto dot = name.find('.'); dot != std::string_view::npos) {
    language = name.substr(0, dot);
    encoding = name.substr(dot + 1);
  }
  return fmt::format("{}, {}", language, encoding);
}

void log_system_info(const std::function<void()>& log_diagnostic_info) {
  const Configuration& configuration = Configuration::get_shared_instance();
  QLOG_INFO("Version {0}, sha1 {1}; {2} {3}", configuration.get_string("client.app_version"),
            configuration.get_string("client.app_sha1"), get_os_string(), get_processor_string());
  QLOG_INFO("Locale: {}", default_locale_text());
  const LocalTimezone& zone = Local();
  // Seconds west of UTC, as the system's zone variables count them.
  const long long offset_west =
      -(zone.has_daylight_saving() ? zone.daylight_offset() : zone.standard_offset()).count();
  // A zone 19800 seconds east of UTC is logged as -19800 seconds, or -5.5 hours; the
  // floating-point division keeps the half hour.
  QLOG_INFO("Offset of the local timezone: {} seconds, or {} hours", offset_west,
            static_cast<double>(offset_west) / 3600.0);
  QLOG_INFO("Runtime: C++ standard library {} built with {}, C library glibc {}", __GLIBCXX__, __VERSION__,
            ::gnu_get_libc_version());
  QLOG_INFO("SSL version: {}", ::OpenSSL_version(OPENSSL_VERSION));
  if (log_diagnostic_info) log_diagnostic_info();
}

void dump_application_state(SyncFrameworkStateDumper* sync_framework_controller) {
  // Without a controller the stack traces are still logged.
  if (sync_framework_controller != nullptr) sync_framework_controller->dump_sync_framework_state(true);
  QLOG_DEBUG("{}", get_stack_traces());
}

std::string get_file_size_bucket(std::uint64_t file_size) {
  constexpr std::uint64_t kKB = 1024;
  constexpr std::uint64_t kMB = 1024 * kKB;
  // The bounds rise and each is exclusive, so the first match is the right tag: 102399 bytes give
  // "lt-100KB", 102400 give "100KB-1MB".
  if (file_size < 100 * kKB) return "lt-100KB";
  if (file_size < kMB) return "100KB-1MB";
  if (file_size < 5 * kMB) return "1MB-5MB";
  if (file_size < 100 * kMB) return "5MB-100MB";
  if (file_size < 500 * kMB) return "100MB-500MB";
  return "gte-500MB";
}

}  // namespace quarn
