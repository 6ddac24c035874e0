/*
 * Checks an address's scheme, then starts the opener and judges it by its exit status. The wait is
 * bounded, so an opener that lives on is handed to a background thread. A failed start or a bad
 * exit ends in a logged false.
 */
#include "util/web_browser.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "desktop_utils/string_utils.h"
#include "desktop_utils/thread.h"
#include "log/log.h"
#include "os/process.h"

namespace quarn {

namespace {

constexpr std::chrono::milliseconds kOpenerWait{5'000};

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool open_url_in_browser(std::string_view url) {
  if (!is_openable_url(url)) {
    QLOG_WARNING("Refusing to open an address that is not http, https or mailto");
    return false;
  }
  try {
    // Shared ownership lets the reaper's lambda keep the child alive after this function returns.
    auto child = std::make_shared<os::ChildProcess>(os::spawn_process({"xdg-open", std::string(url)}));
    std::optional<int> status = child->wait(kOpenerWait);
    if (!status) {
      // Some openers wait for the program they start; let them, and reap them when they end.
      Thread reaper([child] { while (!child->wait(std::chrono::hours(1))) {} }, "BrowserOpenerReaper", true);
      reaper.start();
      return true;
    }
    // This is the raw wait status: exit code 1 is logged as 256, and an opener ended by a signal
    // fails too.
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
    QLOG_WARNING("The browser opener failed with status {}", *status);
  } catch (const std::system_error& error) {
    QLOG_WARNING("Cannot start the browser opener: {}", error.what());
  }
  return false;
}

}  // namespace quarn
