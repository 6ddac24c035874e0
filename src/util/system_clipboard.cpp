/*
 * Copies text to the clipboard and reads it back. clipboard_copy opens through a helper that waits
 * out a busy clipboard, then empties and fills it, and closes it on both the normal and the
 * failing way out. An os::ClipboardError from these steps is wrapped in a ClipboardCopyException,
 * while other exceptions pass unchanged.
 */
#include "util/system_clipboard.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "desktop_utils/exc_info.h"
#include "log/log.h"
#include "os/clipboard.h"

namespace quarn {

namespace {

bool is_retried_open_error(int winerror) {
  return winerror == enum_value(WindowsClipboardErrorCode::ERROR_ACCESS_DENIED) ||
         winerror == enum_value(WindowsClipboardErrorCode::ERROR_CLIPBOARD_NOT_OPEN) ||
         winerror == enum_value(WindowsClipboardErrorCode::ERROR_FAILURE_TO_OPEN);
}

// Whether the clipboard was opened: busy clipboards are tried 3 times, then the copy goes on
// unopened (and its next step fails).
bool open_clipboard_with_retries() {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      os::open_clipboard();
      return true;
    } catch (const os::ClipboardError& error) {
      // Another code is not worth a retry and ends the attempts at once; clipboard_copy still
      // wraps it.
      if (!is_retried_open_error(error.winerror())) {
        QLOG_WARNING("Got unknown exception while opening clipboard");
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  QLOG_WARNING("Could not open clipboard.");
  return false;
}

}  // namespace

// The base is built first, so the text is read before the pointer is moved.
ClipboardCopyException::ClipboardCopyException(std::exception_ptr inner_exception)
    : std::runtime_error(fmt::format("ClipboardCopyException: {}.", exception_text(inner_exception))),
      inner_exception_(std::move(inner_exception)) {}

void clipboard_copy(std::string_view text) {
  try {
    const bool opened = open_clipboard_with_retries();
    try {
      os::empty_clipboard();
      os::set_clipboard_text(text);
    } catch (...) {
      if (opened) os::close_clipboard();
      throw;
    }
    // Stands outside the inner try, so a failing close is not followed by a second one.
    if (opened) os::close_clipboard();
  } catch (const os::ClipboardError&) {
    throw ClipboardCopyException(std::current_exception());
  }
}

std::string clipboard_paste() { return os::get_clipboard_text(); }

}  // namespace quarn
