// The process-wide default timeout of blocking socket operations: the timeout that every stream
// socket this program opens gets when its owner gives it none of its own. Off (no timeout) until
// set; the network layer sets it to the default request timeout when it is first built.
//
// Free functions; any thread may call them (the value is one atomic).
#pragma once

#include <chrono>
#include <optional>

namespace quarn::os {

// Sets (a value) or clears (none) the default. Values below one millisecond count as one.
void set_default_socket_timeout(std::optional<std::chrono::milliseconds> timeout);
std::optional<std::chrono::milliseconds> default_socket_timeout();

// Gives the socket `timeout` as its receive and send timeout (SO_RCVTIMEO, SO_SNDTIMEO); values
// below one millisecond count as one. False with errno set when the socket refuses it.
bool set_socket_timeout(int socket_fd, std::chrono::milliseconds timeout);

// Gives the socket the default as its receive and send timeout (SO_RCVTIMEO, SO_SNDTIMEO); with no
// default the socket is left as it is. False with errno set when the socket refuses it.
bool apply_default_socket_timeout(int socket_fd);

}  // namespace quarn::os
