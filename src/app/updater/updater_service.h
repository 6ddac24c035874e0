// The updater program (`quarn-sync-updater`): the user's own process that installs a new build of
// the client for it. It listens on a Unix SOCK_SEQPACKET socket (0600, in a 0700 folder), serves
// only processes of its own user (SO_PEERCRED), and for each install request:
//   1. copies the package, opened with O_NOFOLLOW, into a private staging file and from then on
//      works on that copy only;
//   2. checks its Ed25519 signature against the key built into the program (the signed message
//      binds the package's SHA-256 to its version) and refuses a version that is not newer than the
//      running and the installed one (an equal version too: its folder may be the one in use);
//   3. unpacks it (package_archive.h: no absolute, ".." or link entries) into
//      "<root>/versions/<version>", a version name that is dotted numbers only;
//   4. switches "<root>/current" to it atomically (a new link renamed over the old one);
// then answers. It runs until asked to stop.
//
//   quarn-sync-updater --socket PATH --install-root DIR
//
// Single-threaded: one request at a time. Up to `kMaximumPendingClients` clients may wait for their
// turn; each must send its request within `request_timeout` of connecting, else it is dropped, and
// a client that stays silent never holds up the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/auto_update/updater_protocol.h"

namespace quarn {

struct UpdaterServiceOptions {
  std::string socket_path;
  std::string install_root;
  std::uint64_t max_package_size = std::uint64_t{1} << 31;
  // None: the built-in key.
  std::optional<std::string> public_key_hex;  std::chrono::milliseconds request_timeout{10'000};
};

class UpdaterService {
 public:
  static constexpr std::size_t kMaximumPendingClients = 16;

  explicit UpdaterService(UpdaterServiceOptions options);

  // Installs one package; the reply to send (never throws).
  UpdaterReply install(const UpdaterRequest& request);
  // Binds the socket and serves until a stop request; the program's exit code.
  int serve();

 private:
  enum class Served { REQUEST, STOP };
  // Reads and answers the request waiting on the connection.
  Served serve_request(int connection);
  UpdaterReply install_or_throw(const UpdaterRequest& request);

  UpdaterServiceOptions options_;
};

int updater_main(int argc, char** argv);

}  // namespace quarn
