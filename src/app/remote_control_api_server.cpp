/*
 * Serves a line-based JSON protocol on the loopback interface, through which a local program can
 * query and steer the sync client. launch_if_possible starts a listening thread, which gives each
 * client it admits a thread of its own. There a challenge must be answered with the control key
 * before requests are read; each request line then goes through State::answer to
 * SyncProcess::call, which checks the arguments and runs the operation, mostly by forwarding to
 * the framework controller. The threads share one State, whose mutex guards the lists and the stop
 * flag that the destructor uses to end them.
 */
#include "app/remote_control_api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/remote_control_key.h"
#include "app/sync_app_notification.h"
#include "app/sync_framework_controller.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/bounded_json.h"
#include "platform/file_manager/file_manager.h"
#include "sync/core/sync_thread.h"
#include "util/notification_center.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const Configuration& config() { return Configuration::get_shared_instance(); }

// Converts by recursion over the variant: an unset value becomes null, lists and maps convert
// their items in turn, and the types without a branch of their own are left to the JSON library's
// conversion.
json config_value_to_json(const ConfigValue& value) {
  return std::visit(
      [](const auto& held) -> json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ConfigList>) {
          json list = json::array();
          for (const ConfigValue& item : held) list.push_back(config_value_to_json(item));
          return list;
        } else if constexpr (std::is_same_v<T, ConfigMap>) {
          bool text_keys = true;
          // JSON objects allow text keys only, so a single other key turns the whole map into a
          // list of pairs: {1: "a", "b": 2} becomes [[1, "a"], ["b", 2]]. An empty map stays an
          // object.
          for (const ConfigMapEntry& entry : held) text_keys = text_keys && entry.key.holds<std::string>();
          json map = text_keys ? json::object() : json::array();
          for (const ConfigMapEntry& entry : held) {
            if (text_keys) {
              map[*entry.key.get_if<std::string>()] = config_value_to_json(entry.value);
            } else {
              map.push_back(json::array({config_value_to_json(entry.key), config_value_to_json(entry.value)}));
            }
          }
          return map;
        } else if constexpr (std::is_same_v<T, BackOffSpecs>) {
          return json::array({held.delay_in_seconds, held.backoff_multiplier, held.max_delay_in_seconds});
        } else if constexpr (std::is_same_v<T, TimeSpan>) {
          return held.count();
        } else {
          return held;
        }
      },
      value.storage());
}

// The remote error type of an exception.
std::string error_type(const std::exception& error) {
  if (dynamic_cast<const ValueError*>(&error)) return "ValueError";
  if (dynamic_cast<const TypeError*>(&error)) return "TypeError";
  if (dynamic_cast<const KeyError*>(&error)) return "KeyError";
  if (dynamic_cast<const AssertionError*>(&error)) return "AssertionError";
  return "RuntimeError";
}

json error_body(std::string type, std::string message) {
  return json{{"type", std::move(type)}, {"message", std::move(message)}};
}

// Whether `inner` is `folder` or lies below it (both canonical).
bool is_within(const fs::path& folder, const fs::path& inner) {
  // Compares component by component rather than as text, so /logs-old is not taken to lie in
  // /logs: "logs" and "logs-old" differ. Equal paths count as within, as the folder's components
  // run out with no mismatch.
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *f != *i) return false;
  }
  return true;
}

// ---- Arguments

void expect_argument_count(std::string_view operation, const json& arguments, std::size_t count) {
  if (arguments.size() != count)
    throw TypeError(fmt::format("{}() takes {} positional argument{} but {} were given", operation, count,
                                count == 1 ? "" : "s", arguments.size()));
}

const std::string& text_argument(std::string_view operation, const json& argument) {
  if (!argument.is_string()) throw TypeError(fmt::format("{}() expects a text argument", operation));
  return argument.get_ref<const std::string&>();
}

double number_argument(std::string_view operation, const json& argument) {
  if (!argument.is_number()) throw TypeError(fmt::format("{}() expects a number argument", operation));
  return argument.get<double>();
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// The remote object

SyncProcess::SyncProcess(std::shared_ptr<SyncFrameworkController> controller, UploadTestLogFile upload_test_log_file,
                         std::optional<std::string> logs_folder_sys_path)
    : controller_(std::move(controller)),
      upload_test_log_file_(std::move(upload_test_log_file)),
      logs_folder_sys_path_(std::move(logs_folder_sys_path)) {
  quarn_assert(controller_ != nullptr, "The control server needs the framework controller");
}

// Looks the operation up by name, checks the argument count, then runs its entry. The order
// matters: the entries index a[0] and a[1] without a check of their own, which is valid only once
// the count has been compared. Exceptions from the checks or the operation go to the caller, and
// State::answer turns them into error replies.
json SyncProcess::call(std::string_view operation, const json& arguments) {
  if (!arguments.is_array()) throw TypeError("The arguments must be a list");
  using Operation = std::function<json(SyncProcess&, const json&)>;
  static const std::map<std::string, Operation, std::less<>> kOperations = {
      {"pid", [](SyncProcess& p, const json&) -> json { return p.pid(); }},
      {"problem_items", [](SyncProcess& p, const json&) -> json { return p.problem_items(); }},
      {"has_work", [](SyncProcess& p, const json&) -> json { return p.has_work(); }},
      {"stop_sync_framework", [](SyncProcess& p, const json&) -> json { p.stop_sync_framework(); return nullptr; }},
      {"pause_sync_framework", [](SyncProcess& p, const json&) -> json { p.pause_sync_framework(); return nullptr; }},
      {"resume_sync_framework", [](SyncProcess& p, const json&) -> json { p.resume_sync_framework(); return nullptr; }},
      {"install_auto_answerer",
       [](SyncProcess& p, const json& a) -> json {
         return p.install_auto_answerer(text_argument("install_auto_answerer", a[0]), a[1]);
       }},
      {"inspect_config",
       [](SyncProcess& p, const json& a) -> json { return p.inspect_config(text_argument("inspect_config", a[0])); }},
      {"retry_all", [](SyncProcess& p, const json&) -> json { p.retry_all(); return nullptr; }},
      {"set_top_down_delete_wait_time",
       [](SyncProcess& p, const json& a) -> json {
         p.set_top_down_delete_wait_time(number_argument("set_top_down_delete_wait_time", a[0]));
         return nullptr;
       }},
      {"dump_sync_framework_state",
       [](SyncProcess& p, const json&) -> json { p.dump_sync_framework_state(); return nullptr; }},
      {"set_log_file_sys_path",
       [](SyncProcess& p, const json& a) -> json {
         p.set_log_file_sys_path(text_argument("set_log_file_sys_path", a[0]));
         return nullptr;
       }},
      {"get_app_version_number", [](SyncProcess& p, const json&) -> json { return p.get_app_version_number(); }},
      {"get_user_is_currently_logged_in",
       [](SyncProcess& p, const json&) -> json { return p.get_user_is_currently_logged_in(); }},
      {"get_logged_in_user_id",
       [](SyncProcess& p, const json&) -> json {
         const auto id = p.get_logged_in_user_id();
         return id ? json(*id) : json(nullptr);
       }},
      {"get_synced_item_count", [](SyncProcess& p, const json&) -> json { return p.get_synced_item_count(); }},
      {"send_logs",
       [](SyncProcess& p, const json&) -> json {
         const auto id = p.send_logs();
         return id ? json(*id) : json(nullptr);
       }},
  };
  // An operation missing from this table takes no arguments, so a new entry above that reads a[0]
  // must be listed here too. For example, inspect_config called with [] fails with
  // "inspect_config() takes 1 positional argument but 0 were given".
  static const std::map<std::string, std::size_t, std::less<>> kArgumentCounts = {
      {"install_auto_answerer", 2}, {"inspect_config", 1}, {"set_top_down_delete_wait_time", 1},
      {"set_log_file_sys_path", 1}};
  const auto found = kOperations.find(operation);
  if (found == kOperations.end()) throw TypeError(fmt::format("SyncProcess has no operation {}", operation));
  const auto count = kArgumentCounts.find(operation);
  expect_argument_count(operation, arguments, count == kArgumentCounts.end() ? 0 : count->second);
  return found->second(*this, arguments);
}

std::int64_t SyncProcess::pid() const { return ::getpid(); }

json SyncProcess::problem_items() const {
  json items = json::array();
  for (const auto& [path, reason] : controller_->problem_items()) items.push_back(json::array({path, reason}));
  return items;
}

bool SyncProcess::has_work() const { return controller_->has_remaining_work_sync_framework(); }

void SyncProcess::stop_sync_framework() { controller_->stop_sync_framework(); }

void SyncProcess::pause_sync_framework() { controller_->pause_sync_framework(); }

void SyncProcess::resume_sync_framework() { controller_->resume_sync_framework(); }

bool SyncProcess::install_auto_answerer(const std::string& question_name, const json& answer) {
  return controller_->install_auto_answerer(question_name, answer);
}

json SyncProcess::inspect_config(const std::string& config_key) const {
  const auto [known, value] = controller_->inspect_config(config_key);
  // The reply is a pair so that a known key with an unset value, [true, null], can be told from an
  // unknown one, [false, null].
  if (!known || !value) return json::array({false, nullptr});
  return json::array({true, config_value_to_json(*value)});
}

void SyncProcess::retry_all() { NotificationCenter::get_shared_instance().notify(ProblemFilesRetryAllNotification()); }

void SyncProcess::set_top_down_delete_wait_time(double seconds) {
  if (seconds > kMaximumTopDownDeleteWaitTime) throw ValueError("Values larger than 20 seconds are not allowed");
  // Written as a negated comparison so that NaN, for which both > and >= are false, is refused
  // here as well.
  if (!(seconds >= 0.0)) throw ValueError("Negative values are not allowed");
  controller_->set_top_down_delete_wait_time(seconds);
}

void SyncProcess::dump_sync_framework_state() { controller_->dump_sync_framework_state(); }

// Accepts a log file only inside the logs folder. That folder and the requested parent are both
// resolved before they are compared, so ".." and symbolic links in the parent are judged by where
// they lead: with /logs a plain folder, /logs/../etc/x has the parent /etc and is refused. Each
// refusal is a ValueError raised before the controller is called.
void SyncProcess::set_log_file_sys_path(const std::string& file_sys_path) {
  const fs::path requested(file_sys_path);
  if (!requested.is_absolute()) throw ValueError("The log file path must be absolute");
  const fs::path name = requested.filename();
  if (name.empty() || name == "." || name == "..") throw ValueError("The log file path names no file");
  std::string folder = logs_folder_sys_path_.value_or("");
  if (folder.empty()) {
    const auto logs = FileManager::get_directory_sys_path(DirectoryType::SYNC_LOGS_DIRECTORY, true);
    if (!logs) throw ValueError("There is no logs folder");
    folder = *logs;
  }
  std::error_code error;
  const fs::path logs_folder = fs::canonical(folder, error);
  if (error) throw ValueError(fmt::format("The logs folder {} cannot be resolved: {}", folder, error.message()));
  // canonical fails on a path that does not exist, so the parent folder must already be there. The
  // file itself need not be, which is why its name is split off and joined on again below.
  const fs::path parent = fs::canonical(requested.parent_path(), error);
  if (error) throw ValueError(fmt::format("The log file's folder does not exist: {}", requested.parent_path().string()));
  if (!is_within(logs_folder, parent))
    throw ValueError(fmt::format("The log file must be in the logs folder {}", logs_folder.string()));
  const fs::path target = parent / name;
  // symlink_status looks at the entry itself and does not follow it, so a link in the logs folder
  // is seen as a link and refused instead of leading the log elsewhere. A name that does not exist
  // yet passes.
  const fs::file_status status = fs::symlink_status(target, error);
  if (!error && fs::exists(status) && !fs::is_regular_file(status))
    throw ValueError("The log file path is a link or no regular file");
  QLOG_INFO("The control server switches the log file to {}", target.string());
  controller_->set_log_file_sys_path(target.string());
}

std::string SyncProcess::get_app_version_number() const { return controller_->get_app_version_number(); }

bool SyncProcess::get_user_is_currently_logged_in() const { return controller_->user_is_currently_logged_in(); }

std::optional<std::string> SyncProcess::get_logged_in_user_id() const { return controller_->logged_in_user_id(); }

std::int64_t SyncProcess::get_synced_item_count() const { return controller_->synced_item_count(); }

// Writes a fixed text to a fresh temporary file, hands its path to the upload callback and returns
// the id the callback gives. None means that there is no callback or that it gave no id; failing
// to create or write the file throws std::system_error instead.
std::optional<std::string> SyncProcess::send_logs() {
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  if (error) folder = "/tmp";
  // mkstemps replaces the six X in place and is told that the 4 characters of ".zip" follow them,
  // so path holds the real name afterwards.
  std::string path = (folder / "pindle_send_logs_XXXXXX.zip").string();
  // mkstemps: a new file (O_EXCL) of mode 0600, so nothing of anyone else's is written to.
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create the test log file");
  // Set up once the file exists and before anything later can throw, so each way out deletes it,
  // and only after the upload has returned. ENOENT is ignored because the file is then gone
  // already.
  struct Remover {
    std::string path;
    ~Remover() {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        QLOG_WARNING("Cannot delete the test log file {}: {}", path, std::strerror(errno));
    }
  } remover{path};
  std::string_view rest = kTestLogFileContents;
  bool written = true;
  while (!rest.empty()) {
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  // close may overwrite errno, so the reason of a failed write is kept for the exception below.
  const int saved_errno = errno;
  ::close(fd);
  if (!written) throw std::system_error(saved_errno, std::generic_category(), "Cannot write the test log file");
  if (!upload_test_log_file_) {
    QLOG_WARNING("No log upload is available: the test log file was not sent");
    return std::nullopt;
  }
  std::optional<std::string> file_id = upload_test_log_file_(path);
  if (file_id) {
    QLOG_INFO("The test log file was uploaded as {}", *file_id);
  } else {
    QLOG_WARNING("The test log file could not be uploaded");
  }
  return file_id;
}

// -------------------------------------------------------------------------------------------------
// The server

struct RemoteControlAPIServer::State {
  std::shared_ptr<SyncProcess> process;
  std::string key;
  int requested_port = 0;

  std::mutex mutex;  // guards the members below
  std::condition_variable settled_changed;
  bool settled = false;  // listening, or given up
  std::optional<int> port;
  bool stopping = false;
  int wake_fd = -1;  // an eventfd: written when the server stops
  // A descriptor leaves this set before it is closed, so the destructor cannot shut down a number
  // that the system has since given to something else.
  std::set<int> connection_fds;
  std::vector<std::shared_ptr<SyncThread>> threads;

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Called with a port when the socket listens, and with none when that failed or the listening
  // thread ends; the later call replaces the port. Each call wakes those blocked in
  // wait_until_listening.
  void settle(std::optional<int> listening_port) {
    std::lock_guard lock(mutex);
    settled = true;
    port = listening_port;
    settled_changed.notify_all();
  }

  // Sends a whole line; false when the peer is gone.
  static bool send_line(int fd, const json& message) {
    const std::string line = message.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, which by default would end
      // the whole process. send may take only part of the line, hence the loop.
      const ssize_t put = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

  // Reads lines from one connection.
  struct LineReader {
    int fd;
    // Keeps what arrived after the newline: if one recv brings two requests, the second is
    // returned by the next call without reading the socket. The same reader must therefore serve
    // the login and the requests.
    std::string buffer;
    // The next line without its "\n"; none at the end, after an error, an overlong line, or when
    // the whole line has not arrived by `deadline` (none: no deadline).
    std::optional<std::string> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
      for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
          std::string line = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          return line;
        }
        // Tested when no newline is buffered and before each recv, so the buffer grows past the
        // limit by at most one chunk of 4096 bytes.
        if (buffer.size() > kMaximumLineSize) return std::nullopt;
        if (deadline && !readable_before(*deadline)) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
    }

    // Whether bytes (or the end) arrive before the deadline.
    bool readable_before(std::chrono::steady_clock::time_point deadline) const {
      for (;;) {
        // Rounding up matters: with 0.4 ms left this gives 1, while cutting down would give 0 and
        // end the wait early. The rest is computed anew each time round, so interruptions do not
        // extend the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
      }
    }
  };

  // Sends a new challenge, waits for a line holding an object with a text "response" and has
  // RemoteControlKey check it against the key and that challenge. A failed send, a timeout, an
  // unreadable line and a wrong response all give false, after which serve_connection closes the
  // connection.
  bool authenticate(int fd, LineReader& reader) {
    // One deadline for the whole answer, however slowly its bytes trickle in: a client that does
    // not prove the key in time gives its slot back.
    const auto deadline = std::chrono::steady_clock::now() + kAuthenticationTimeout;
    const std::string challenge = RemoteControlKey::new_challenge();
    if (!send_line(fd, json{{"challenge", challenge}})) return false;
    const std::optional<std::string> line = reader.next(deadline);
    bool accepted = false;
    if (line) {
      const json answer = os::parse_bounded_json_or_discarded(*line);
      if (answer.is_object() && answer.contains("response") && answer["response"].is_string())
        accepted = RemoteControlKey::response_matches(key, challenge, answer["response"].get_ref<const std::string&>());
    }
    if (!accepted) {
      QLOG_WARNING("A control client was refused: it did not prove it holds the control key");
      send_line(fd, json{{"error", error_body("AuthenticationError", "The control key was refused")}});
      return false;
    }
    return send_line(fd, json{{"authenticated", true}});
  }

  // Turns one request line into one reply. The request's id, or null if it has none, is copied
  // into the result or the error so that the client can match them: {"id": 7, "operation": "pid"}
  // gives {"id": 7, "result": ...} with the process id. "object" and "arguments" may be left out
  // and default to kObjectName and an empty list.
  json answer(const std::string& line) {
    const json request = os::parse_bounded_json_or_discarded(line);
    if (!request.is_object())
      return json{{"id", nullptr},
                  {"error", error_body("ValueError", fmt::format("The request is no JSON object of at most {} levels",
                                                                 os::kMaximumJsonDepth))}};
    const json id = request.value("id", json(nullptr));
    try {
      const json object = request.value("object", json(std::string(kObjectName)));
      if (!object.is_string() || object.get_ref<const std::string&>() != kObjectName)
        throw KeyError(fmt::format("No object is registered under the name {}", object.dump()));
      const json operation = request.value("operation", json(nullptr));
      if (!operation.is_string()) throw TypeError("The request names no operation");
      const json arguments = request.value("arguments", json::array());
      QLOG_DEBUG("Control server call: {}", operation.get_ref<const std::string&>());
      return json{{"id", id}, {"result", process->call(operation.get_ref<const std::string&>(), arguments)}};
    } catch (const std::exception& error) {
      QLOG_INFO("A control server call failed: {}: {}", error_type(error), error.what());
      return json{{"id", id}, {"error", error_body(error_type(error), error.what())}};
    }
  }

  // Runs on the connection's own thread until the peer goes, a send fails or the login is refused,
  // and then closes the descriptor. Requests are answered one after the other, in order; once
  // logged in, a client may stay idle without a deadline.
  void serve_connection(int fd) {
    LineReader reader{fd, {}};
    if (authenticate(fd, reader)) {
      while (const std::optional<std::string> line = reader.next()) {
        if (line->empty()) continue;
        if (!send_line(fd, answer(*line))) break;
      }
    }
    {
      std::lock_guard lock(mutex);
      connection_fds.erase(fd);
    }
    ::close(fd);
  }

  // Body of the listening thread: opens the socket, announces the outcome through settle and then
  // accepts clients until wake_fd is written. It takes the shared_ptr because each connection
  // thread gets its own copy, which keeps the State alive while that thread runs.
  static void serve(const std::shared_ptr<State>& state) {
    const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
      QLOG_ERROR("The control server cannot make its socket: {}", std::strerror(errno));
      state->settle(std::nullopt);
      return;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{listen_fd};
    const int yes = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(state->requested_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd, 16) != 0) {
      QLOG_ERROR("The control server cannot listen on 127.0.0.1 port {}: {}; it does not run", state->requested_port,
                 std::strerror(errno));
      state->settle(std::nullopt);
      return;
    }
    // Read back because a requested port of 0 is replaced by one the system picks, and bind does
    // not write it into address.
    socklen_t size = sizeof(address);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    QLOG_INFO("Running on port {}", port);
    state->settle(port);

    for (;;) {
      pollfd waits[2] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                         {.fd = state->wake_fd, .events = POLLIN, .revents = 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        QLOG_ERROR("The control server stops waiting for clients: {}", std::strerror(errno));
        return;
      }
      // Looked at before the listening socket, so a stop wins over a waiting client. The eventfd
      // is not read, so it stays readable once written.
      if (waits[1].revents != 0) return;
      if ((waits[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(state->mutex);
      std::erase_if(state->threads, [](const auto& thread) { return !thread->is_alive(); });
      // stopping is tested under the lock because the destructor shuts down only the descriptors
      // it finds in the set: a client added afterwards would be missed. Clients that have not
      // logged in yet count towards the limit too.
      if (state->stopping || state->connection_fds.size() >= static_cast<std::size_t>(kMaximumConnections)) {
        QLOG_WARNING("The control server turns a client away: too many connections");
        ::close(fd);
        continue;
      }
      state->connection_fds.insert(fd);
      auto thread = std::make_shared<SyncThread>(
          [state, fd] { state->serve_connection(fd); }, "ControlServerConnection", true);
      state->threads.push_back(thread);
      // If the thread cannot start, nobody else will close the descriptor, so it is taken out of
      // the set and closed here.
      try {
        thread->start();
      } catch (const std::exception& error) {
        QLOG_ERROR("The control server cannot serve a client: {}", error.what());
        state->connection_fds.erase(fd);
        ::close(fd);
      }
    }
  }
};

RemoteControlAPIServer::RemoteControlAPIServer(std::shared_ptr<SyncFrameworkController> controller,
                                               RemoteControlServerOptions options)
    : state_(std::make_shared<State>()), options_(std::move(options)) {
  state_->process = std::make_shared<SyncProcess>(std::move(controller), options_.upload_test_log_file,
                                                  options_.logs_folder_sys_path);
}

// Stops the threads in steps: the flag turns new clients away, the eventfd ends the listening
// thread's poll, and shutdown makes a recv blocked in a connection thread return. The mutex is
// released before the joins because the connection threads need it to finish. Each join is given 5
// s; a thread still busy then keeps the State through its own shared_ptr.
RemoteControlAPIServer::~RemoteControlAPIServer() {
  std::vector<std::shared_ptr<SyncThread>> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (state_->wake_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t put = ::write(state_->wake_fd, &one, sizeof(one));
    }
    for (const int fd : state_->connection_fds) ::shutdown(fd, SHUT_RDWR);
    threads = state_->threads;
  }
  for (const auto& thread : threads) thread->join(Seconds(5));
}

// Starts the listening thread if remote control is enabled and a key is there. True means only
// that the thread was started: the port is bound on that thread, and wait_until_listening tells
// how that ended.
bool RemoteControlAPIServer::launch_if_possible() {
  if (!config().get_bool("app.remote_control_enable")) return false;
  std::optional<std::string> key = options_.key ? options_.key : RemoteControlKey::load();
  if (!key || key->empty()) {
    QLOG_INFO("Remote control is enabled but no control key is available: the control server does not run");
    return false;
  }
  QLOG_INFO("Remote control enabled - running control server");
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    QLOG_ERROR("The control server cannot start: {}", std::strerror(errno));
    return false;
  }
  auto thread = std::make_shared<SyncThread>(
      [state = state_] {
        try {
          State::serve(state);
        } catch (const std::exception& error) {
          QLOG_ERROR("The control server failed: {}", error.what());
        }
        // Reached after a normal return and after a caught exception alike, so nobody waits in
        // vain on a thread that failed before it settled.
        state->settle(std::nullopt);
      },
      "ControlServer", true);
  {
    // Filled in before start(), as the server's threads read the key, the port and wake_fd without
    // taking the mutex.
    std::lock_guard lock(state_->mutex);
    state_->key = std::move(*key);
    state_->requested_port = options_.port ? *options_.port : static_cast<int>(config().get_int("app.remote_control_port"));
    state_->wake_fd = wake_fd;
    state_->threads.push_back(thread);
  }
  thread->start();
  return true;
}

// Gives the port, or none if the server gave up, has ended or did not settle in time; the caller
// cannot tell these apart. The predicate is tested before waiting, so a server that has settled
// already is reported at once.
std::optional<int> RemoteControlAPIServer::wait_until_listening(Seconds timeout) const {
  std::unique_lock lock(state_->mutex);
  state_->settled_changed.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                                   [&] { return state_->settled; });
  return state_->settled ? state_->port : std::nullopt;
}

}  // namespace quarn
