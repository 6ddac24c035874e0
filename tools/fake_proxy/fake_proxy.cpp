/*
 * Runs a small HTTP proxy on blocking loopback sockets. One accepting thread hands each connection
 * to a worker, which reads request heads, judges the credentials, records the outcome, and then
 * either waits for another request or turns the connection into a byte tunnel. An NTLM handshake
 * is tied to one connection, because the challenge lives in the worker's local variables. Records,
 * open sockets and workers are shared under one mutex. Stopping shuts the sockets down so that
 * blocked calls return, and only then joins the workers.
 */
#include "fake_proxy/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

#include "fake_proxy/ntlm_server.h"

namespace fake_proxy {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name wins, whatever its case. An absent header and an empty one both
  // give "".
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals(k, name)) return v;
    }
    return "";
  }
};

// Reads one request head; `buffer` keeps what follows it. No value at the end of the connection.
std::optional<RequestHead> read_head(int fd, std::string& buffer) {
  for (;;) {
    // Searching before receiving matters: a head already left in the buffer by the previous call
    // is returned without blocking in recv().
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      RequestHead out;
      std::size_t line_end = head.find("\r\n");
      const std::string first = head.substr(0, line_end);
      const auto s1 = first.find(' ');
      const auto s2 = first.find(' ', s1 + 1);
      if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
      out.method = first.substr(0, s1);
      out.target = first.substr(s1 + 1, s2 - s1 - 1);
      while (line_end != std::string::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        // line_end has already moved on, so skipping a line without a colon cannot loop forever.
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers.emplace_back(line.substr(0, colon), value);
      }
      return out;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Refusals carry a Content-Length and keep-alive headers, so the client can find the end of the
// body and send its next handshake message on the same connection.
std::string answer(int status, std::string_view reason, const std::vector<std::string>& authenticate) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& a : authenticate) out += "Proxy-Authenticate: " + a + "\r\n";
  const std::string body = status == 200 ? "" : "<html>denied</html>";
  if (status != 200) {
    out += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n";
  }
  out += "\r\n" + body;
  return out;
}

// Returns a connected socket that the caller must close, or -1. "localhost" is not resolved; both
// accepted names lead to the IPv4 loopback address.
int connect_local(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  const std::string host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return -1;  // a test proxy reaches the local host only
  const int port = std::atoi(target.c_str() + colon + 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeProxy::FakeProxy(FakeProxyOptions options) : options_(std::move(options)) {
  if (options_.offered.empty()) {
    if (options_.auth == Auth::BASIC) options_.offered = {"Basic realm=\"fake\""};
    if (options_.auth == Auth::NTLM) options_.offered = {"Negotiate", "NTLM"};
  }
}

FakeProxy::~FakeProxy() { stop(); }

std::string FakeProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeProxy::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake proxy: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // sin_port is still zero, so bind() picks a free port and getsockname() writes the chosen one
  // back into addr.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error(std::string("fake proxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeProxy::stop() {
  // The exchange lets only the first caller do the work, so the destructor may follow an explicit
  // stop().
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before its socket is closed, so it cannot call accept4() on a reused
  // descriptor number. After the join no new workers can appear either.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutdown only wakes the workers; each closes its own descriptors.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the mutex, because a worker needs it to finish; holding it here would deadlock.
  for (auto& w : workers) w.join();
}

std::vector<ConnectRecord> FakeProxy::connects() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void FakeProxy::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int connection = ++connections_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The lock is held until the worker is stored, so the worker cannot erase its descriptor
    // before it has been inserted.
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

// Handles one request per turn of the loop. A refused request keeps the connection open for
// another attempt; a finished tunnel or a failed send ends it.
void FakeProxy::serve(int fd, int connection) {
  std::string buffer;
  std::array<unsigned char, 8> challenge{};
  bool challenged = false;
  int target_fd = -1;
  while (auto head = read_head(fd, buffer)) {
    ConnectRecord record;
    record.connection = connection;
    record.target = head->target;
    const std::string authorization = head->header("Proxy-Authorization");
    const std::string scheme = authorization.substr(0, authorization.find(' '));
    const std::string token = authorization.find(' ') == std::string::npos ? "" : authorization.substr(authorization.find(' ') + 1);
    record.authorization = scheme;
    std::string reply;
    bool open = false;
    if (head->method != "CONNECT") {
      record.status = 405;
      reply = answer(405, "Method Not Allowed", {});
    } else if (options_.auth == Auth::NONE) {
      open = true;
    } else if (options_.auth == Auth::BASIC) {
      // Text that does not decode gives an empty optional, which never equals the expected string.
      open = iequals(scheme, "Basic") && base64_decode(token) == options_.username + ":" + options_.password;
      if (!open) reply = answer(407, "Proxy Authentication Required", options_.offered);
    } else {
      // Another scheme or undecodable Base64 becomes type 0 and gets the initial offer again.
      const auto message = iequals(scheme, "NTLM") ? base64_decode(token) : std::nullopt;
      const int type = message ? ntlm_message_type(*message) : 0;
      if (type == 1) {
        record.ntlm_message = "negotiate";
        std::random_device random;
        for (auto& b : challenge) b = static_cast<unsigned char>(random());
        challenged = true;
        // An override changes only the header sent; the answer is still checked against the random
        // bytes in challenge.
        const std::string offered = options_.challenge_override.empty()
                                        ? "NTLM " + base64_encode(make_ntlm_challenge(challenge, options_.domain))
                                        : options_.challenge_override;
        reply = answer(407, "Proxy Authentication Required", {offered});
      } else if (type == 3) {
        record.ntlm_message = "authenticate";
        const auto parsed = parse_ntlm_authenticate(*message);
        if (parsed) record.ntlm_account = parsed->domain + "\\" + parsed->username;
        // The user name must match exactly, the domain in any case. parsed is tested before it is
        // dereferenced.
        open = challenged && parsed && parsed->username == options_.username && iequals(parsed->domain, options_.domain) &&
               verify_ntlmv2(*parsed, options_.password, challenge);
        // A challenge serves for one answer; another attempt has to begin with a new negotiate
        // message.
        challenged = false;
        if (!open) reply = answer(407, "Proxy Authentication Required", {"NTLM"});
      } else {
        reply = answer(407, "Proxy Authentication Required", options_.offered);
      }
    }
    if (open) {
      target_fd = connect_local(head->target);
      if (target_fd < 0) {
        open = false;
        reply = answer(502, "Bad Gateway", {});
      } else {
        reply = "HTTP/1.1 200 Connection established\r\n\r\n";
      }
    }
    // "HTTP/1.1 " is 9 characters long, so atoi() starts at the status digits, such as 407.
    record.status = std::atoi(reply.c_str() + 9);
    {
      // Recorded before the reply goes out, so a client that has its answer already finds the
      // record in connects().
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    }
    if (!send_all(fd, reply)) break;
    if (open) {
      // Bytes received behind the request head belong to the tunnel and must reach the target
      // before anything relay() reads.
      if (!buffer.empty() && !send_all(target_fd, buffer)) break;
      relay(fd, target_fd);
      break;
    }
  }
  if (target_fd >= 0) ::close(target_fd);
  // Erasing and closing under one lock keeps stop() from shutting down a number that has since
  // been reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

void FakeProxy::relay(int client, int target) {
  {
    std::lock_guard lock(mutex_);
    // Registered so that stop() can wake the target side too.
    open_fds_.insert(target);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  char chunk[65536];
  while (!stopping_) {
    // The 200 ms timeout bounds how long an idle tunnel takes to notice stopping_.
    const int ready = ::poll(fds, 2, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      // The sign of n is tested first, since a negative value would become a huge length. The end
      // of either side ends both directions.
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) closed = true;
    }
    if (closed) break;
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(target);
}

}  // namespace fake_proxy
