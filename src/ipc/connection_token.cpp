/*
 * Makes the channel secret, carries it over a connection as one length-prefixed frame, and checks
 * it on arrival. The launching side makes a token, and the launched side reads it from a
 * descriptor; a connection then opens with send_connection_token at one end and
 * receive_connection_token at the other. A malformed handed-over token throws, whereas a wrong or
 * missing one on a connection is just a false result.
 */
#include "ipc/connection_token.h"

#include <sys/random.h>
#include <unistd.h>

#include <thrift/transport/TTransportException.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace quarn::ipc {

using ::apache::thrift::transport::TTransportException;

namespace {

bool is_token_text(std::string_view text) {
  if (text.size() != TOKEN_LENGTH) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string make_connection_token() {
  std::array<std::uint8_t, TOKEN_LENGTH / 2> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(TOKEN_LENGTH);
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0x3f becomes "3f", so 32 bytes give 64 digits.
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0xf]);
  }
  return token;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Gathers the differing bits of every position without leaving early; one mismatch anywhere
  // keeps the result nonzero.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

void send_connection_token(::apache::thrift::transport::TTransport& raw, std::string_view token) {
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(token.size());
  // Big-endian by shifts, whatever the host's byte order: a length of 64 is sent as 00 00 00 40.
  frame[0] = static_cast<char>((length >> 24) & 0xff);
  frame[1] = static_cast<char>((length >> 16) & 0xff);
  frame[2] = static_cast<char>((length >> 8) & 0xff);
  frame[3] = static_cast<char>(length & 0xff);
  frame.append(token);
  raw.write(reinterpret_cast<const std::uint8_t*>(frame.data()), static_cast<std::uint32_t>(frame.size()));
  raw.flush();
}

bool receive_connection_token(::apache::thrift::transport::TSocket& socket, std::string_view token,
                              std::chrono::milliseconds timeout) {
  socket.setRecvTimeout(static_cast<int>(timeout.count()));
  try {
    std::array<std::uint8_t, 4> header{};
    socket.readAll(header.data(), header.size());
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the buffer is made, so the length a peer claims never decides how much is
    // allocated.
    if (length != token.size()) return false;
    std::string presented(length, '\0');
    socket.readAll(reinterpret_cast<std::uint8_t*>(presented.data()), length);
    return tokens_equal(presented, token);
  } catch (const TTransportException&) {
    return false;  // closed, or silent past the handshake time
  }
}

std::string read_token_from_fd(int fd) {
  std::string text;
  char c = 0;
  // Allows one character beyond TOKEN_LENGTH, so an overlong text reaches 65 and is refused below
  // instead of being cut to fit. Reading single bytes leaves anything after the newline on the
  // descriptor.
  while (text.size() <= TOKEN_LENGTH) {
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    text.push_back(c);
  }
  if (!is_token_text(text)) throw std::runtime_error("the channel token handed over is not well formed");
  return text;
}

}  // namespace quarn::ipc
