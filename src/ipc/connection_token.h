// The secret that opens every connection of the drive channel.
//
// Any local process can reach a loopback port, so the drive channel admits only the drive process
// this program launched: at each launch a fresh random token is handed to the drive through an
// inherited pipe (never on its command line, where every user can read it), and the first frame of
// every connection, in both directions, is that token. A connection whose first frame is not the
// token, or that sends nothing within the handshake time, is closed unserved.
//
// Wire form: one frame of the framed transport, its 4-byte big-endian length followed by the
// token's bytes (TOKEN_LENGTH lower-case hexadecimal digits).
//
// Free functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransport.h>

namespace quarn::ipc {

inline constexpr std::size_t TOKEN_LENGTH = 64;

// How long an accepted connection may take to present its token.
inline constexpr std::chrono::milliseconds TOKEN_HANDSHAKE_TIMEOUT{3000};

// The argument that names, in the drive's argument vector, the descriptor its token is read from.
inline constexpr std::string_view TOKEN_FD_ARGUMENT = "--ipc-token-fd";

// A new token: 32 bytes of the kernel's random source as hexadecimal. std::system_error when the
// source fails.
std::string make_connection_token();

// Compares in time independent of where the two differ.
bool tokens_equal(std::string_view a, std::string_view b);

// Writes the token as one frame on the raw (unframed) transport and flushes it.
void send_connection_token(::apache::thrift::transport::TTransport& raw, std::string_view token);

// Reads the first frame of an accepted socket within `timeout` and tells whether it is `token`.
// Leaves the socket's receive timeout at `timeout`: the caller sets the one it serves with.
bool receive_connection_token(::apache::thrift::transport::TSocket& socket, std::string_view token,
                              std::chrono::milliseconds timeout = TOKEN_HANDSHAKE_TIMEOUT);

// Reads a token handed over on a descriptor (the drive side of the launch): up to TOKEN_LENGTH
// characters before the end of the stream or a newline. std::runtime_error when it is not a
// well-formed token.
std::string read_token_from_fd(int fd);

}  // namespace quarn::ipc
