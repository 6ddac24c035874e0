/*
 * Sends messages through a mailslot handle that is opened on demand and kept between messages.
 * Posting first makes sure the handle exists, retrying the open with pauses, then sends through
 * it. A failed send drops the handle, so the next post goes through the open loop again. System
 * errors from either step leave as a MailslotError carrying a translated Windows code and the
 * original exception.
 */
#include "desktop_utils/mailslot.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "desktop_utils/log/log.h"

namespace quarn {

namespace {

// The Windows error code that callers expect for a failure of the socket layer.
int windows_error_code(const std::system_error& error) {
  switch (error.code().value()) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return 2;  // ERROR_FILE_NOT_FOUND: nobody has created the mailslot
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EAGAIN:
      return 121;  // ERROR_SEM_TIMEOUT
    case EMSGSIZE:
      return 234;  // ERROR_MORE_DATA
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

std::string error_text(int winerror, const std::string& description, const std::string& details) {
  std::string text = description.empty() ? "Mailslot error" : description;
  text += " (status " + std::to_string(winerror) + ")";
  if (!details.empty()) text += ": " + details;
  return text;
}

}  // namespace

// The base class is built before the members, so the text is composed while the description and
// details still hold their contents; the moves come after.
MailslotError::MailslotError(int winerror, std::string description, std::string error_details,
                             std::exception_ptr inner_error)
    : std::runtime_error(error_text(winerror, description, error_details)),
      winerror_(winerror),
      description_(std::move(description)),
      error_details_(std::move(error_details)),
      inner_error_(std::move(inner_error)) {}

Mailslot::Mailslot(std::string mailslot_name, Sleeper sleeper)
    : mailslot_name_(std::move(mailslot_name)), sleeper_(std::move(sleeper)) {
  // An empty std::function would throw when called, so the retry loop relies on this default.
  if (!sleeper_) sleeper_ = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
}

void Mailslot::open() {
  if (handle_) return;
  for (int attempt = 1;; ++attempt) {
    try {
      handle_.emplace(mailslot_name_);
      return;
    } catch (const std::system_error& e) {
      // The fifth failure throws without another pause, so five failed attempts cost four waits,
      // about 4 seconds by default.
      if (attempt >= ALLOWED_OPEN_ATTEMPTS) {
        throw MailslotError(windows_error_code(e), "Failed to open mailslot", e.what(), std::current_exception());
      }
    }
    QLOG_DEBUG("Failed to open mailslot for writing, retrying");
    sleeper_(MAILSLOT_RETRY_FREQUENCY_IN_SECONDS);
  }
}

void Mailslot::post_message(std::string_view message) {
  // Outside the try block, so a failure to open keeps its own error text.
  open();
  try {
    handle_->send(message);
  } catch (const std::system_error& e) {
    // The failed message is not sent again here; the caller decides whether to repeat it.
    handle_.reset();
    throw MailslotError(windows_error_code(e), "Failed to write to mailslot", e.what(), std::current_exception());
  }
}

}  // namespace quarn
