// For the loopback service's listener tests: one TLS connection (OpenSSL over a plain socket)
// through which a test writes raw bytes (malformed requests, heads byte by byte, bodies that stop)
// and reads what comes back, every wait bounded. One thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::local_service::testing {

// A plain TCP connection to 127.0.0.1:`port` (no TLS); -1 when it fails.
inline int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RawTlsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects and completes the handshake, trusting only `ca_pem`; throws when either fails.
  RawTlsConnection(std::uint16_t port, const std::string& ca_pem) {
    // A write after the service has closed the connection is an answer the tests look for (EPIPE,
    // then `closed()`), not the end of the test process.
    static const bool sigpipe_ignored = [] {
      ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)sigpipe_ignored;
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_) throw std::runtime_error("SSL_CTX_new failed");
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!ca) throw std::runtime_error("unreadable CA");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = connect_tcp(port);
    if (fd_ < 0) throw std::runtime_error("connect failed");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      if (!wait_for(SSL_get_error(ssl_, rc), deadline)) throw std::runtime_error("TLS handshake failed");
    }
  }
  ~RawTlsConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (context_) SSL_CTX_free(context_);
  }
  RawTlsConnection(const RawTlsConnection&) = delete;
  RawTlsConnection& operator=(const RawTlsConnection&) = delete;

  // False once the connection is closed (or the bytes could not go within 30 s).
  bool send(std::string_view bytes) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!bytes.empty() && !closed_) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) closed_ = true;
      else if (!wait_for(error, deadline)) return false;
    }
    return !closed_;
  }

  // Reads until what came holds `text` (true), or the connection closes or `wait` passes (false).
  bool read_until(std::string_view text, std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (received_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return received_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads (counting, keeping at most `keep` bytes) until the service closes the connection (true)
  // or `wait` passes (false).
  bool wait_closed(std::chrono::milliseconds wait, std::size_t keep = 1 << 20) {
    auto deadline = Clock::now() + wait;
    while (!closed_) {
      if (!read_some(deadline, keep) && !closed_) return false;
    }
    return true;
  }

  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  std::uint64_t received_bytes() const { return received_bytes_; }
  int fd() const { return fd_; }

 private:
  // Waits for what OpenSSL wants; false when the deadline passed or the error is not a wait.
  bool wait_for(int ssl_error, Clock::time_point deadline) {
    short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  // One read; false when nothing came before the deadline or the connection closed.
  bool read_some(Clock::time_point deadline, std::size_t keep = static_cast<std::size_t>(-1)) {
    char buffer[64 * 1024];
    for (;;) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        received_bytes_ += static_cast<std::uint64_t>(n);
        if (received_.size() < keep) received_.append(buffer, std::min<std::size_t>(n, keep - received_.size()));
        return true;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!wait_for(error, deadline)) return false;
        continue;
      }
      ERR_clear_error();
      closed_ = true;  // a close_notify, an end without one, or a reset
      return false;
    }
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
  std::uint64_t received_bytes_ = 0;
};

}  // namespace quarn::local_service::testing
