// The Thrift settings that every transport of the two channels shares.
//
// A message (and a frame of the drive channel) may be up to MAX_MESSAGE_SIZE bytes: the drive's
// snapshot of a whole tree travels as one message, far beyond the library's default limits. The
// first call also routes the Thrift library's own diagnostics, which it would print on stderr, to
// this program's log at DEBUG. Free functions; any thread may call them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>

namespace quarn::ipc {

inline constexpr int MAX_MESSAGE_SIZE = 1 << 30;  // 1 GiB

// How long a client waits for the next bytes of an answer before it counts the connection as
// broken: long enough for the drive to assemble and send the snapshot of a large tree.
inline constexpr std::chrono::milliseconds CLIENT_RECEIVE_TIMEOUT = std::chrono::minutes(5);

// A new settings object (each transport may keep its own).
std::shared_ptr<::apache::thrift::TConfiguration> channel_configuration();

}  // namespace quarn::ipc
