// Writing whole messages to a mailslot that another process (the receiver) has created; the
// mailslot layer of src/os carries each message as one Unix datagram in the user's runtime folder.
//
// A Mailslot is owned by one caller and used by one thread at a time.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "os/mailslot.h"

namespace quarn {

// A mailslot failure; `status` is the Windows error code of the failure (2 when the mailslot does
// not exist, 5 when access is denied), which callers compare with the Mailslot constants.
class MailslotError : public std::runtime_error {
 public:
  explicit MailslotError(int winerror, std::string description = "", std::string error_details = "",
                         std::exception_ptr inner_error = nullptr);

  int winerror() const { return winerror_; }
  int status() const { return winerror_; }
  const std::string& description() const { return description_; }
  const std::string& error_details() const { return error_details_; }
  const std::exception_ptr& inner_error() const { return inner_error_; }

 private:
  int winerror_;
  std::string description_;
  std::string error_details_;
  std::exception_ptr inner_error_;
};

class Mailslot {
 public:
  static constexpr int ALLOWED_OPEN_ATTEMPTS = 5;
  static constexpr std::chrono::seconds MAILSLOT_RETRY_FREQUENCY_IN_SECONDS{1};
  static constexpr int MAILSLOT_DOES_NOT_EXIST_ERROR = 2;
  using Sleeper = std::function<void(std::chrono::duration<double>)>;

  // `sleeper` waits between open attempts (a seam for tests; by default the thread sleeps).
  explicit Mailslot(std::string mailslot_name, Sleeper sleeper = {});
  Mailslot(const Mailslot&) = delete;
  Mailslot& operator=(const Mailslot&) = delete;

  const std::string& mailslot_name() const { return mailslot_name_; }

  // Opens the mailslot for writing when it is not open: up to ALLOWED_OPEN_ATTEMPTS attempts,
  // MAILSLOT_RETRY_FREQUENCY_IN_SECONDS apart; then MailslotError "Failed to open mailslot".
  void open();
  // Opens if needed and writes the message (UTF-8) as one message; MailslotError "Failed to write
  // to mailslot" on failure (the mailslot is then closed, so the next message opens it afresh).
  void post_message(std::string_view message);
  bool is_open() const { return handle_.has_value(); }
  void close() { handle_.reset(); }

 private:
  std::string mailslot_name_;
  Sleeper sleeper_;
  std::optional<os::MailslotSender> handle_;
};

}  // namespace quarn
