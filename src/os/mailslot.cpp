/*
 * Maps a mailslot name to a socket file and passes messages over Unix datagram sockets, which keep
 * message boundaries. Receiver and sender both go through `mailslot_socket_path`, so equal names
 * meet at the same file. The receiver binds that file, and must do so before a sender is
 * constructed, because the sender connects at once. The receiver waits with `poll`, measures the
 * next datagram and then takes it whole. Failures are thrown as `std::system_error` with the errno
 * of the failing call.
 */
#include "os/mailslot.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "os/runtime_dir.h"
#include "os/text.h"

namespace quarn::os {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The text must leave room for its terminating NUL: with the 108-byte field of Linux, 107 bytes
  // fit and 108 are refused rather than cut to a different path.
  if (text.size() >= sizeof(address.sun_path)) throw_errno(ENAMETOOLONG, "mailslot path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

UniqueFd datagram_socket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno(errno, "cannot create a datagram socket");
  return UniqueFd(fd);
}

// On failure `errno` is still that of `connect`, and the sender's constructor reports it; keep
// other calls from coming in between.
bool connect_to(const UniqueFd& fd, const std::filesystem::path& path) {
  sockaddr_un address = socket_address(path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

std::string_view strip_windows_prefix(std::string_view name) {
  constexpr std::string_view prefix = "\\\\.\\mailslot\\";
  if (name.size() >= prefix.size() && equal_ignoring_ascii_case(name.substr(0, prefix.size()), prefix)) {
    name.remove_prefix(prefix.size());
  }
  return name;
}

}  // namespace

std::filesystem::path mailslot_socket_path(std::string_view mailslot_name) {
  std::string file;
  for (char c : strip_windows_prefix(mailslot_name)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.';
    file.push_back(plain ? c : '_');
  }
  // "." and ".." (and hidden names) never name the folder itself or its parent.
  if (file.empty() || file.front() == '.') file.insert(file.begin(), '_');
  std::filesystem::path folder = user_runtime_dir() / "mailslots";
  // An existing folder is the normal case after the first use, so EEXIST is accepted.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, "cannot create " + folder.string());
  return folder / (file + ".sock");
}

MailslotReceiver::MailslotReceiver(std::string_view mailslot_name)
    : path_(mailslot_socket_path(mailslot_name)), fd_(datagram_socket()) {
  sockaddr_un address = socket_address(path_);
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EADDRINUSE) throw_errno(errno, "cannot create mailslot " + path_.string());
    // A socket file is left from a receiver that ended without removing it, unless one still answers.
    UniqueFd probe = datagram_socket();
    // The file alone does not show that a receiver lives: connecting succeeds only while a socket
    // is bound to it. Throwing here leaves the other receiver's file in place, since the
    // destructor does not run for an object whose constructor threw.
    if (connect_to(probe, path_)) throw_errno(EADDRINUSE, "mailslot " + path_.string() + " already exists");
    ::unlink(path_.c_str());
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw_errno(errno, "cannot create mailslot " + path_.string());
    }
  }
}

// Closing a Unix socket does not remove its file, so the name is unlinked here; `fd_` closes
// afterwards, as members are destroyed after this body.
MailslotReceiver::~MailslotReceiver() { ::unlink(path_.c_str()); }

std::optional<std::string> MailslotReceiver::receive(std::chrono::milliseconds timeout) {
  pollfd entry{fd_.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw_errno(errno, "cannot wait on mailslot " + path_.string());
  if (rc == 0) return std::nullopt;
  // The size of the next datagram, without taking it.
  ssize_t size = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (size < 0) {
    if (errno == EAGAIN) return std::nullopt;
    throw_errno(errno, "cannot read mailslot " + path_.string());
  }
  // The buffer has exactly the datagram's size, because a datagram's excess bytes are discarded
  // when the buffer is too short. An empty datagram gives an empty string, which differs from the
  // no-value result of a timeout.
  std::string message(static_cast<std::size_t>(size), '\0');
  ssize_t got = ::recv(fd_.get(), message.data(), message.size(), MSG_DONTWAIT);
  if (got < 0) throw_errno(errno, "cannot read mailslot " + path_.string());
  message.resize(static_cast<std::size_t>(got));
  return message;
}

MailslotSender::MailslotSender(std::string_view mailslot_name) : fd_(datagram_socket()) {
  std::filesystem::path path = mailslot_socket_path(mailslot_name);
  if (!connect_to(fd_, path)) throw_errno(errno, "cannot open mailslot " + path.string());
  // A full receiver queue makes `send` block. This limit ends the wait with EAGAIN after five
  // seconds, so a stalled receiver cannot hold the sender forever.
  timeval timeout{SEND_TIMEOUT.count(), 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

void MailslotSender::send(std::string_view message) {
  ssize_t rc;
  do {
    rc = ::send(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) throw_errno(errno, "cannot write to mailslot");
  if (static_cast<std::size_t>(rc) != message.size()) throw_errno(EMSGSIZE, "mailslot message cut short");
}

}  // namespace quarn::os
