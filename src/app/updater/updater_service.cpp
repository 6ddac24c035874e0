/*
 * Accepts install requests over a local socket and turns each into a new version folder and a
 * switched "current" link. `updater_main` parses the arguments and runs `serve()`, whose poll loop
 * hands each readable connection to `serve_request`; that decodes one message and passes it to
 * `install`, which turns a failure of `install_or_throw` into a reply. Inside an install the link
 * switch comes after all checks and the unpacking, so a failure before it leaves "current" as it
 * was. Installs run on the loop's own thread, so other clients wait until the reply is sent.
 */
#include "app/updater/updater_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/auto_update/package_archive.h"
#include "app/auto_update/package_verifier.h"
#include "app/auto_update/sync_version.h"
#include "os/unique_fd.h"
#include "util/version_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "quarn-sync-updater";

void say(const std::string& text) { std::fputs(fmt::format("{}: {}\n", kName, text).c_str(), stderr); }

// Under `install` its text becomes the reply's error; thrown while `serve()` prepares the socket's
// folder, it ends the program with exit code 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void make_private_folder(const fs::path& folder) {
  std::error_code error;
  // The error code is not looked at: the `lstat` check decides, so an existing folder passes and a
  // failed creation ends in the refusal.
  fs::create_directories(folder, error);
  struct stat info {};
  // `lstat` does not follow a link, so a "versions" that is a link is refused even when it leads
  // to a folder of this user.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    throw Refusal(fmt::format("{} is not a folder of this user", folder.string()));
  }
  ::chmod(folder.c_str(), 0700);
}

// The version "current" names, if any.
std::optional<Version> installed_version(const fs::path& root) {
  // A missing link, or one whose last component is not dotted numbers, gives no version, and the
  // caller then skips its comparison. A target "versions/2.3.1" gives 2.3.1.
  std::error_code error;
  const fs::path target = fs::read_symlink(root / "current", error);
  if (error) return std::nullopt;
  const std::string name = target.filename().string();
  if (!is_dotted_version_number(name)) return std::nullopt;
  return Version(name);
}

// Copies the package into a private staging file of the root; its descriptor.
os::UniqueFd stage_package(const std::string& package_path, const fs::path& staging_folder, std::uint64_t max_size,
                           std::string& staged_path) {
  const os::UniqueFd in(::open(package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw Refusal(fmt::format("cannot open the package: {}", std::strerror(errno)));
  struct stat info {};
  // Checked on the open descriptor rather than the path, so the file examined is the file that is
  // read.
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw Refusal("the package is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > max_size) throw Refusal("the package is too large");
  std::string pattern = (staging_folder / "package-XXXXXX").string();
  os::UniqueFd out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!out) throw std::system_error(errno, std::generic_category(), "staging file");
  // `mkostemp` has replaced the X's in place, so `pattern` now holds the real file name.
  staged_path = pattern;
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read the package");
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Counted again because the file may grow after `fstat` reported its size.
    if (total > max_size) throw Refusal("the package is too large");
    if (::write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) {
      throw std::system_error(errno, std::generic_category(), "write the staging file");
    }
  }
  return out;
}

void send_reply(int connection, const UpdaterReply& answer) {
  // With MSG_NOSIGNAL a client that has already gone makes `send` fail instead of ending the
  // updater with SIGPIPE; the result is ignored.
  const std::string message = encode_updater_reply(answer);
  ::send(connection, message.data(), message.size(), MSG_NOSIGNAL);
}

}  // namespace

UpdaterService::UpdaterService(UpdaterServiceOptions options) : options_(std::move(options)) {}

UpdaterReply UpdaterService::install(const UpdaterRequest& request) {
  try {
    return install_or_throw(request);
  } catch (const std::exception& error) {
    say(fmt::format("the update to {} is refused: {}", request.expected_version, error.what()));
    return UpdaterReply{.installed = false, .error = error.what()};
  }
}

UpdaterReply UpdaterService::install_or_throw(const UpdaterRequest& request) {
  // Must come first: this string becomes part of folder names and of the link's target further
  // down.
  if (!is_dotted_version_number(request.expected_version)) throw Refusal("the version is not dotted numbers");
  const Version expected(request.expected_version);
  // With 2.1.0 running, a request for 2.1.0 is refused and 2.2.0 goes on. A running version that
  // is not dotted numbers skips this comparison; the one with the installed version still applies.
  if (is_dotted_version_number(request.running_version) && expected <= Version(request.running_version)) {
    throw Refusal("the version is not newer than the running one");
  }
  const fs::path root(options_.install_root);
  make_private_folder(root);
  // The installed version itself is refused too: its folder may be the one in use.
  if (const auto installed = installed_version(root); installed && expected <= *installed) {
    throw Refusal("the version is not newer than the installed one");
  }
  make_private_folder(root / "versions");
  make_private_folder(root / ".staging");

  std::string staged_path;
  const os::UniqueFd staged = stage_package(request.package_path, root / ".staging", options_.max_package_size, staged_path);
  // From here on the staging file is unlinked on success and on every exception alike.
  struct Remover {
    std::string path;
    ~Remover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remove_staged{staged_path};

  const PackageDigests digests = digest_package_fd(staged.get());
  // Must stay ahead of `unpack_package_archive`, which reads the same staged descriptor that was
  // hashed here.
  if (!is_valid_package_signature(request.expected_version, digests.sha256_hex, request.signature_hex,
                                  options_.public_key_hex ? std::optional<std::string_view>(*options_.public_key_hex)
                                                          : std::nullopt)) {
    throw Refusal("the package's signature is not valid");
  }

  const fs::path final_folder = root / "versions" / request.expected_version;
  // Unpacking under another name in the same parent keeps a half-filled folder from ever bearing
  // the version's name. Version 2.3.0 in process 4711 unpacks into "versions/.2.3.0.partial-4711".
  const fs::path partial = root / "versions" / fmt::format(".{}.partial-{}", request.expected_version, ::getpid());
  std::error_code error;
  fs::remove_all(partial, error);
  if (::mkdir(partial.c_str(), 0755) != 0) throw std::system_error(errno, std::generic_category(), "mkdir " + partial.string());
  try {
    unpack_package_archive(staged.get(), partial.string(), options_.max_package_size);
  } catch (...) {
    // The overload with an error code does not throw on a failed removal, so the unpacking error
    // is the one rethrown.
    fs::remove_all(partial, error);
    throw;
  }
  // A folder of the same version from an earlier attempt goes aside first (never the one in use:
  // "current" names an older version, or the refusal above stopped us).
  if (fs::exists(fs::symlink_status(final_folder, error))) {
    const fs::path old = root / "versions" / fmt::format(".{}.old-{}", request.expected_version, ::getpid());
    fs::remove_all(old, error);
    // A rename cannot replace a folder that has entries, so the earlier one must be moved away
    // before the new one takes its name.
    fs::rename(final_folder, old);
    fs::remove_all(old, error);
  }
  fs::rename(partial, final_folder);

  const fs::path next_link = root / fmt::format(".current-{}", ::getpid());
  ::unlink(next_link.c_str());
  // Relative to the root, where the link lives; `installed_version` later reads the version back
  // from its last component.
  const std::string target = "versions/" + request.expected_version;
  if (::symlink(target.c_str(), next_link.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "symlink");
  // `rename` replaces the link itself, not the folder it leads to. If it fails, "current" still
  // names the old version and the temporary link is removed.
  if (::rename(next_link.c_str(), (root / "current").c_str()) != 0) {
    ::unlink(next_link.c_str());
    throw std::system_error(errno, std::generic_category(), "switch the current link");
  }
  const os::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The switch has already taken effect, so a failure to open or sync the folder does not fail the
  // install.
  if (root_fd) ::fsync(root_fd.get());
  say(fmt::format("installed {} in {}", request.expected_version, final_folder.string()));
  // `program` carries the version's folder, not a file inside it.
  return UpdaterReply{.installed = true, .version = request.expected_version, .program = final_folder.string()};
}

int UpdaterService::serve() {
  const fs::path socket_path(options_.socket_path);
  make_private_folder(socket_path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, hence `>=`: a path exactly as long as `sun_path` is
  // refused.
  if (options_.socket_path.size() >= sizeof address.sun_path) {
    say("the socket path is too long");
    return 1;
  }
  std::memcpy(address.sun_path, options_.socket_path.c_str(), options_.socket_path.size() + 1);
  const os::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener) throw std::system_error(errno, std::generic_category(), "socket");
  // A socket left by an updater that ended is replaced; one that answers is another updater's.
  struct stat info {};
  if (::lstat(options_.socket_path.c_str(), &info) == 0) {
    // Anything but a socket is left in place, so a mistyped path does not delete a user's file.
    if (!S_ISSOCK(info.st_mode)) {
      say(options_.socket_path + " exists and is no socket");
      return 1;
    }
    const os::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      say("another updater is running");
      return 1;
    }
    ::unlink(options_.socket_path.c_str());
  }
  // `bind` creates the socket file with mode 0777 & ~0177 = 0600, so there is no moment with wider
  // permissions. The mask is process-wide and is restored right after.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0 || ::listen(listener.get(), 8) != 0) {
    say(fmt::format("cannot listen on {}: {}", options_.socket_path, std::strerror(errno)));
    return 1;
  }
  say("listening on " + options_.socket_path);
  // Each client has its own deadline for its request; one that stays silent is dropped when its
  // time is up and never keeps the others waiting meanwhile.
  struct Pending {
    os::UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Pending> pending;
  while (true) {
    // Rebuilt each round: entry 0 is the listener and entry i + 1 belongs to `pending[i]`, which
    // the loop after `poll` relies on.
    std::vector<pollfd> waits{{.fd = listener.get(), .events = POLLIN, .revents = 0}};
    // Without pending clients this stays -1 and `poll` waits without limit.
    int timeout_ms = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const Pending& client : pending) {
      waits.push_back({.fd = client.fd.get(), .events = POLLIN, .revents = 0});
      // Rounded up so that a deadline 0.4 ms away waits 1 ms instead of spinning with 0; an
      // overdue one is clamped to 0. Clients with 2.5 ms and 9 s left give a timeout of 3 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
      const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
      timeout_ms = timeout_ms < 0 ? wait_ms : std::min(timeout_ms, wait_ms);
    }
    if (::poll(waits.data(), waits.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    std::vector<Pending> waiting;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // Tested before the deadline, so a request that arrived just in time is still served. A
      // hang-up also sets `revents`; `serve_request` then finds nothing to read. Served clients
      // are not carried over: one connection gets one request.
      if (waits[i + 1].revents != 0) {
        if (serve_request(pending[i].fd.get()) == Served::STOP) return 0;
      } else if (std::chrono::steady_clock::now() >= pending[i].deadline) {
        say("a client sent no request in time and was dropped");
      } else {
        waiting.push_back(std::move(pending[i]));
      }
    }
    pending = std::move(waiting);
    if ((waits[0].revents & POLLIN) == 0) continue;
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "accept");
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      say(fmt::format("a process of user {} was refused", peer.uid));
      send_reply(connection.get(), {.installed = false, .error = "only the updater's own user may ask it"});
      continue;
    }
    // Clients served or dropped in this round no longer count. With 16 still waiting, the next one
    // is answered without its request being read.
    if (pending.size() >= kMaximumPendingClients) {
      say("a client was turned away: too many clients wait");
      send_reply(connection.get(), {.installed = false, .error = "the updater is busy"});
      continue;
    }
    // The time starts at accept, so waiting in the listen queue during a long install does not
    // count against the client.
    pending.push_back({std::move(connection), std::chrono::steady_clock::now() + options_.request_timeout});
  }
}

UpdaterService::Served UpdaterService::serve_request(int connection) {
  // One byte above the limit, so that an overlong message arrives visibly too long instead of cut
  // to a permitted length.
  std::vector<char> buffer(kMaxUpdaterMessage + 1);
  const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
  // The client closed without asking, or nothing could be read; it gets no reply.
  if (n <= 0) return Served::REQUEST;
  UpdaterRequest request;
  try {
    request = decode_updater_request(std::string(buffer.data(), static_cast<std::size_t>(n)));
  } catch (const UpdaterProtocolError& error) {
    send_reply(connection, {.installed = false, .error = error.what()});
    return Served::REQUEST;
  }
  if (request.type == "stop") {
    send_reply(connection, {.installed = false, .error = "stopping"});
    say("stopping");
    ::unlink(options_.socket_path.c_str());
    return Served::STOP;
  }
  send_reply(connection, install(request));
  return Served::REQUEST;
}

int updater_main(int argc, char** argv) {
  UpdaterServiceOptions options;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // An option given last without a value falls through to the "unknown argument" branch. A
    // repeated option overrides the earlier one.
    const bool has_value = i + 1 < arguments.size();
    if (arguments[i] == "--socket" && has_value) {
      options.socket_path = arguments[++i];
    } else if (arguments[i] == "--install-root" && has_value) {
      options.install_root = arguments[++i];
    } else {
      say(fmt::format("unknown argument '{}'", arguments[i]));
      std::fputs("usage: quarn-sync-updater --socket PATH --install-root DIR\n", stderr);
      return 2;
    }
  }
  // The empty checks must precede `front()`, which is undefined on an empty string.
  if (options.socket_path.empty() || options.install_root.empty() || options.socket_path.front() != '/' ||
      options.install_root.front() != '/') {
    say("--socket and --install-root need absolute paths");
    return 2;
  }
  try {
    return UpdaterService(std::move(options)).serve();
  } catch (const std::exception& error) {
    say(error.what());
    return 1;
  }
}

}  // namespace quarn
