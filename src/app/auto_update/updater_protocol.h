// The one contract between the client and its updater (`quarn-sync-updater`): a request and a
// reply, each one message of a Unix SOCK_SEQPACKET socket in the user's runtime folder. Each
// message is a JSON object (paths may hold any byte but NUL, "?" and newlines included, and JSON
// carries them as they are). SOCK_SEQPACKET keeps message boundaries like a datagram socket and is
// connected, so SO_PEERCRED names the process that connected; the updater serves only its own user.
//
//   request  {"type": "install", "package": path, "signature": hex, "pid": n,
//             "expected_version": "4.2.0", "running_version": "4.0.8127", "logs": path}
//            {"type": "stop"}
//   reply    {"installed": true, "version": "4.2.0", "program": path of the new build}
//            {"installed": false, "error": text}
//
// Free functions and plain values; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace quarn {

class UpdaterProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kUpdaterProgramName = "quarn-sync-updater";
inline constexpr std::size_t kMaxUpdaterMessage = 64 * 1024;

struct UpdaterRequest {
  std::string type = "install";  // "install" or "stop"
  std::string package_path;
  std::string signature_hex;
  pid_t pid = 0;
  std::string expected_version;
  std::string running_version;
  std::string logs_directory;
};

struct UpdaterReply {
  bool installed = false;
  std::string version;
  std::string program;
  std::string error;
};

std::string encode_updater_request(const UpdaterRequest& request);
// Throws UpdaterProtocolError for anything but a well-formed request.
UpdaterRequest decode_updater_request(const std::string& message);
std::string encode_updater_reply(const UpdaterReply& reply);
UpdaterReply decode_updater_reply(const std::string& message);

// `auto_update.updater_socket`, or "updater.sock" in the program's runtime folder.
std::string updater_socket_path();
// `auto_update.install_root`, or $XDG_DATA_HOME/quarn-sync (~/.local/share/quarn-sync).
std::string updater_install_root();

// Connects, sends the request and waits up to `timeout` for the reply. Throws
// std::system_error(ENOENT / ECONNREFUSED) when no updater listens, UpdaterProtocolError for a
// malformed reply, std::system_error(ETIMEDOUT) when none came.
UpdaterReply send_updater_request(const std::string& socket_path, const UpdaterRequest& request,
                                  std::chrono::milliseconds timeout);

}  // namespace quarn
