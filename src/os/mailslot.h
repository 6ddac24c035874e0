// Mailslots: one-way message boxes that one process (the receiver) creates under a name and any
// process of the same user writes whole messages to. Each mailslot is a Unix datagram socket in
// the user's runtime folder, so only the user's own processes can reach it.
//
// A MailslotReceiver or MailslotSender is owned by one caller and used by one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/unique_fd.h"

namespace quarn::os {

// The socket path of a mailslot name. A Windows-style name ("\\.\mailslot\quarn\updater") loses
// its "\\.\mailslot\" prefix; every character other than letters, digits, "-", "_" and "." becomes
// "_", so a name can never point outside the mailslot folder.
std::filesystem::path mailslot_socket_path(std::string_view mailslot_name);

// The receiving end: creates the mailslot; it disappears when the receiver goes away.
class MailslotReceiver {
 public:
  // Throws std::system_error; EADDRINUSE when another receiver holds the name.
  explicit MailslotReceiver(std::string_view mailslot_name);
  MailslotReceiver(const MailslotReceiver&) = delete;
  MailslotReceiver& operator=(const MailslotReceiver&) = delete;
  ~MailslotReceiver();

  const std::filesystem::path& path() const { return path_; }

  // The next message, or none when none arrives within the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The writing end of an existing mailslot.
class MailslotSender {
 public:
  // Throws std::system_error: ENOENT or ECONNREFUSED when nobody has created the mailslot.
  explicit MailslotSender(std::string_view mailslot_name);
  MailslotSender(const MailslotSender&) = delete;
  MailslotSender& operator=(const MailslotSender&) = delete;

  // Sends the message as one datagram. Throws std::system_error (ECONNREFUSED when the receiver
  // has gone; EAGAIN when its queue stayed full for the send timeout).
  void send(std::string_view message);

  static constexpr std::chrono::seconds SEND_TIMEOUT{5};

 private:
  UniqueFd fd_;
};

}  // namespace quarn::os
