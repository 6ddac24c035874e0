/*
 * Encodes and decodes the JSON messages between client and updater, works out the socket path and
 * install root, and carries out one exchange. Both decoders start in parse_object and read their
 * text through text_field, so size, JSON shape and NUL bytes are checked in one place.
 * send_updater_request uses a new connection for each request: connect, send, wait, receive,
 * decode. Socket failures leave it as std::system_error and bad or absent answers as
 * UpdaterProtocolError; the service control relies on that difference to tell whether an updater
 * is there.
 */
#include "app/auto_update/updater_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/configuration.h"
#include "os/bounded_json.h"
#include "os/runtime_dir.h"
#include "os/unique_fd.h"

namespace quarn {
namespace {

nlohmann::json parse_object(const std::string& message) {
  // The size is checked before parsing, so an oversized message costs no parse; 65536 bytes pass
  // and 65537 do not.
  if (message.size() > kMaxUpdaterMessage) throw UpdaterProtocolError("the message is too long");
  nlohmann::json json;
  try {
    json = os::parse_bounded_json(message);
  } catch (const nlohmann::json::exception&) {
    throw UpdaterProtocolError("the message is not JSON");
  }
  if (!json.is_object()) throw UpdaterProtocolError("the message is not a JSON object");
  return json;
}

// A required field must be present and not null, but "" still passes; callers that need content
// check it themselves. An optional field that is absent comes back as "", so the two cannot be
// told apart.
std::string text_field(const nlohmann::json& json, const char* key, bool required = true) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) {
    if (required) throw UpdaterProtocolError(std::string("the message has no ") + key);
    return {};
  }
  if (!it->is_string()) throw UpdaterProtocolError(std::string(key) + " is not a text");
  std::string value = it->get<std::string>();
  // JSON can carry a NUL as an escape, but a C path ends at the first one, so the path opened
  // would differ from the text received.
  if (value.find('\0') != std::string::npos) throw UpdaterProtocolError(std::string(key) + " holds a NUL");
  return value;
}

}  // namespace

std::string encode_updater_request(const UpdaterRequest& request) {
  // Only the type travels for "stop"; other fields set on the request are dropped. Any other type,
  // even an unknown one, is sent with the full set.
  if (request.type == "stop") return nlohmann::json{{"type", "stop"}}.dump();
  return nlohmann::json{{"type", request.type},
                        {"package", request.package_path},
                        {"signature", request.signature_hex},
                        {"pid", request.pid},
                        {"expected_version", request.expected_version},
                        {"running_version", request.running_version},
                        {"logs", request.logs_directory}}
      .dump();
}

UpdaterRequest decode_updater_request(const std::string& message) {
  const nlohmann::json json = parse_object(message);
  UpdaterRequest request;
  request.type = text_field(json, "type");
  // Returns before the required fields are read, since a "stop" message has none of them; the rest
  // of the request keeps its defaults.
  if (request.type == "stop") return request;
  if (request.type != "install") throw UpdaterProtocolError("unknown request type " + request.type);
  request.package_path = text_field(json, "package");
  request.signature_hex = text_field(json, "signature");
  request.expected_version = text_field(json, "expected_version");
  request.running_version = text_field(json, "running_version");
  request.logs_directory = text_field(json, "logs", false);
  const auto pid = json.find("pid");
  // Zero and negative numbers stand for process groups in calls such as kill, so they cannot name
  // one process. A value like 12.0 is refused too, because it parses as floating point.
  if (pid == json.end() || !pid->is_number_integer() || pid->get<long long>() <= 0) {
    throw UpdaterProtocolError("pid is not a process id");
  }
  request.pid = static_cast<pid_t>(pid->get<long long>());
  // The empty test must come first: front() on an empty string is undefined.
  if (request.package_path.empty() || request.package_path.front() != '/') {
    throw UpdaterProtocolError("package is not an absolute path");
  }
  return request;
}

std::string encode_updater_reply(const UpdaterReply& reply) {
  nlohmann::json json{{"installed", reply.installed}};
  // A reply carries either the version and program or the error, never both; fields of the other
  // outcome are left out even when set.
  if (reply.installed) {
    json["version"] = reply.version;
    json["program"] = reply.program;
  } else {
    json["error"] = reply.error;
  }
  return json.dump();
}

UpdaterReply decode_updater_reply(const std::string& message) {
  const nlohmann::json json = parse_object(message);
  const auto installed = json.find("installed");
  // The flag must be a real boolean, not 1 or "true", because it decides which fields are read
  // next.
  if (installed == json.end() || !installed->is_boolean()) throw UpdaterProtocolError("the reply says nothing");
  UpdaterReply reply;
  reply.installed = installed->get<bool>();
  if (reply.installed) {
    reply.version = text_field(json, "version");
    reply.program = text_field(json, "program");
  } else {
    // A failure without a reason is still a valid reply and leaves the error text empty.
    reply.error = text_field(json, "error", false);
  }
  return reply;
}

std::string updater_socket_path() {
  const std::string configured = Configuration::get_shared_instance().get_string("auto_update.updater_socket");
  if (!configured.empty()) return configured;
  return (os::user_runtime_dir() / "updater.sock").string();
}

std::string updater_install_root() {
  const std::string configured = Configuration::get_shared_instance().get_string("auto_update.install_root");
  if (!configured.empty()) return configured;
  // A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the
  // folder under HOME is used.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return (std::filesystem::path(data) / "quarn-sync").string();
  }
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home ? home : "/") / ".local" / "share" / "quarn-sync").string();
}

UpdaterReply send_updater_request(const std::string& socket_path, const UpdaterRequest& request,
                                  std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating NUL: with Linux's 108-byte sun_path, a path of 107
  // bytes is the longest accepted.
  if (socket_path.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const os::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  // The error code matters to callers: ENOENT means no socket file and ECONNREFUSED a file nobody
  // listens on, and SpawnedUpdaterControl::stop takes both as "not running".
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect " + socket_path);
  }
  const std::string message = encode_updater_request(request);
  // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end the
  // client.
  if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    throw std::system_error(errno, std::generic_category(), "send to the updater");
  }
  pollfd waiter{.fd = fd.get(), .events = POLLIN, .revents = 0};
  // The timeout covers only this wait, not connect or send. poll also wakes when the updater hangs
  // up, and recv then returns 0.
  const int ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
  if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "the updater did not answer");
  if (ready < 0) throw std::system_error(errno, std::generic_category(), "poll");
  std::vector<char> buffer(kMaxUpdaterMessage);
  // SOCK_SEQPACKET delivers one whole message per recv, so no loop has to gather pieces.
  const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
  if (n <= 0) throw UpdaterProtocolError("the updater ended the connection without an answer");
  return decode_updater_reply(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace quarn
