/*
 * Builds both ends of a framed TCP link and admits only peers that run as the same user. An
 * accepted connection first goes through tcp_peer_user, which searches the kernel's tables for the
 * text that table_forms makes of its two ends. If the server holds a token, the peer must then
 * present it. Only after these checks does acceptImpl hand the connection out, still without
 * framing, which the factory adds on top. The client function stacks its layers itself.
 */
#include "ipc/tcp_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thrift/transport/TSocket.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "ipc/client_socket_transport.h"
#include "ipc/connection_token.h"
#include "log/log.h"

namespace quarn::ipc {

using ::apache::thrift::transport::TBufferedTransport;
using ::apache::thrift::transport::TFramedTransport;
using ::apache::thrift::transport::TSocket;
using ::apache::thrift::transport::TTransport;

namespace {

// An address and port as the kernel's socket tables write them: the address as 32-bit words in
// the machine's byte order, then the port, in upper-case hexadecimal ("0100007F:1F90").
std::vector<std::string> table_forms(const sockaddr_storage& address) {
  // Stays empty for a family other than IPv4 and IPv6, so that nothing matches and the owner
  // counts as unknown.
  std::vector<std::string> forms;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    uint16_t port = ntohs(v4.sin_port);
    forms.push_back(fmt::format("{:08X}:{:04X}", v4.sin_addr.s_addr, port));
    // The same address as an IPv6 socket of the peer sees it (::ffff:a.b.c.d).
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &v4.sin_addr, 4);
    const auto* words = reinterpret_cast<const uint32_t*>(mapped.s6_addr);
    forms.push_back(fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3], port));
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* words = reinterpret_cast<const uint32_t*>(v6.sin6_addr.s6_addr);
    forms.push_back(fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                                ntohs(v6.sin6_port)));
  }
  return forms;
}

bool contains(const std::vector<std::string>& forms, const std::string& text) {
  for (const auto& form : forms) {
    if (form == text) return true;
  }
  return false;
}

}  // namespace

std::optional<uid_t> tcp_peer_user(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage peer{};
  socklen_t ours_size = sizeof(ours);
  socklen_t peer_size = sizeof(peer);
  // Both ends are needed for the search. A peer that has already disconnected makes getpeername
  // fail, and its user is then unknown.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return std::nullopt;
  }
  // The peer's socket is the entry whose local end is the peer's address and whose remote end is ours.
  const std::vector<std::string> peer_forms = table_forms(peer);
  const std::vector<std::string> our_forms = table_forms(ours);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened yields no lines, and the search simply moves on to the next
    // one.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      uid_t uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      // Both ends must match. Our own socket is listed in the same tables with the ends swapped,
      // and its owner would say nothing about the peer.
      if (contains(peer_forms, local) && contains(our_forms, remote)) return uid;
    }
  }
  return std::nullopt;
}

TcpServerTransport::TcpServerTransport(int port, std::optional<std::string> connection_token)
    : TServerSocket("localhost", port), connection_token_(std::move(connection_token)) {}

std::shared_ptr<TTransport> TcpServerTransport::acceptImpl() {
  for (;;) {
    // An interrupt or a failed accept leaves the loop as an exception from the base class; only
    // refused peers lead to another round.
    std::shared_ptr<TTransport> client = TServerSocket::acceptImpl();
    auto socket = std::dynamic_pointer_cast<TSocket>(client);
    std::optional<uid_t> user = socket != nullptr ? tcp_peer_user(socket->getSocketFD()) : std::nullopt;
    // An empty user never equals a user id, so an unknown owner is refused. A match also proves
    // that `socket` is not null, which the next line relies on.
    if (user == ::geteuid()) {
      if (!connection_token_ || receive_connection_token(*socket, *connection_token_)) return client;
      QLOG_WARNING("Refused a client on port {}: it did not present the channel's token", port());
    } else if (user) {
      QLOG_WARNING("Refused a client on port {}: its socket belongs to user {}", port(), *user);
    } else {
      QLOG_WARNING("Refused a client on port {}: the user of its socket is unknown", port());
    }
    client->close();
  }
}

std::shared_ptr<TSocket> TcpServerTransport::createSocket(THRIFT_SOCKET client) {
  // Sharing the server's interrupt socket lets interruptChildren wake a connection that is blocked
  // in a read; without it the read waits on the client alone.
  if (interruptableChildren_) {
    return std::make_shared<TSocket>(client, pChildInterruptSockReader_, channel_configuration());
  }
  return std::make_shared<TSocket>(client, channel_configuration());
}

std::shared_ptr<TTransport> FramedTransportFactory::getTransport(std::shared_ptr<TTransport> transport) {
  return std::make_shared<TFramedTransport>(std::move(transport), channel_configuration());
}

std::shared_ptr<TTransport> framed_client_transport(std::string host, int port,
                                                    std::chrono::milliseconds receive_timeout) {
  auto socket = std::make_shared<TcpClientTransport>(std::move(host), port, receive_timeout);
  // The buffer sits below the framing, so the 4-byte length and the message body need not each
  // cost a system call when read.
  auto buffered = std::make_shared<TBufferedTransport>(std::move(socket), channel_configuration());
  return std::make_shared<TFramedTransport>(std::move(buffered), channel_configuration());
}

}  // namespace quarn::ipc
