/*
 * Speaks a line protocol over a loopback TCP socket: each message is one JSON text ended by a
 * newline. Requests go out through send_line and send_bytes, and everything received passes
 * through read_line, which keeps surplus bytes in a buffer for the next call. The server speaks
 * first, so authenticate has to consume the challenge before call can pair a request with its
 * answer. A lost connection shows as an empty optional or false, while a line that is not JSON
 * makes the parser throw. The free functions at the end probe, pick or hold loopback ports with
 * sockets of their own.
 */
#include "support/remote_control_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "app/remote_control_key.h"

namespace quarn::test_support {
namespace {

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that never answers fails the test instead of hanging it.
  timeval timeout{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

}  // namespace

RemoteControlClient::RemoteControlClient(int port) : fd_(connect_to(port)) {}

RemoteControlClient::~RemoteControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

// One recv may bring half a line or several, so complete lines are served from buffer_ before the
// socket is read again. With "a\nb" received, this call returns "a" and "b" stays until its
// newline comes. The result is empty on end of stream, error or receive timeout, and an unfinished
// line then stays in the buffer.
std::optional<std::string> RemoteControlClient::read_line() {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool RemoteControlClient::send_line(const std::string& line) { return send_bytes(line + "\n"); }

bool RemoteControlClient::send_bytes(const std::string& data) {
  if (fd_ < 0) return false;
  std::size_t at = 0;
  while (at < data.size()) {
    // send may take only part of the data, so `at` advances by what was accepted. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error return instead of a SIGPIPE that would
    // end the test process.
    const ssize_t put = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<std::size_t>(put);
  }
  return true;
}

bool RemoteControlClient::authenticate(const std::string& key) {
  if (fd_ < 0) return false;
  const auto challenge_line = read_line();
  if (!challenge_line) return false;
  const nlohmann::json challenge = nlohmann::json::parse(*challenge_line);
  const std::string response = RemoteControlKey::response(key, challenge.at("challenge").get<std::string>());
  if (!send_line(nlohmann::json{{"response", response}}.dump())) return false;
  const auto answer = read_line();
  if (!answer) return false;
  // Kept even when the server refuses, so a test can look at the refusal through
  // authentication_answer().
  authentication_answer_ = nlohmann::json::parse(*answer);
  return authentication_answer_.value("authenticated", false);
}

std::optional<nlohmann::json> RemoteControlClient::call(const std::string& operation, nlohmann::json arguments,
                                                        const std::string& object) {
  // Ids count up from 1 for each client. The answer is simply the next line received; its id is
  // not compared here.
  const nlohmann::json request{
      {"id", next_id_++}, {"object", object}, {"operation", operation}, {"arguments", std::move(arguments)}};
  return exchange_line(request.dump());
}

std::optional<nlohmann::json> RemoteControlClient::exchange_line(const std::string& line) {
  if (fd_ < 0 || !send_line(line)) return std::nullopt;
  const auto answer = read_line();
  if (!answer) return std::nullopt;
  return nlohmann::json::parse(*answer);
}

// A line that does arrive is consumed by this check and makes it false.
bool RemoteControlClient::closed_by_server() { return !read_line().has_value(); }

std::optional<nlohmann::json> RemoteControlClient::read_message() {
  if (fd_ < 0) return std::nullopt;
  const auto line = read_line();
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

std::vector<std::string> RemoteControlClient::lines_until_closed() {
  std::vector<std::string> lines;
  while (fd_ >= 0) {
    auto line = read_line();
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

bool something_listens_on(int port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int free_loopback_port() {
  // The port in the zeroed address is 0, which lets the system choose one at bind; getsockname
  // then tells which it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

HeldLoopbackPort::HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // The steps run in order and port_ is set only when all succeed, so a failure at any of them
  // leaves it 0. The socket stays open until the destructor, which keeps the port taken.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

HeldLoopbackPort::~HeldLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quarn::test_support
