// The test-harness control server: an automated harness on this machine asks a running client
// whether it is busy, reads its problem items, pauses and resumes it, sets automatic answers to its
// questions, reads configuration values and changes a few of them.
//
// `SyncProcess` is the remote object (registered as "SyncProcess"): one operation per remote call,
// each forwarding to the framework controller, the notification center or the preferences.
// `RemoteControlAPIServer` serves it on 127.0.0.1 (never another interface) at
// `app.remote_control_port` (40000), only when `app.remote_control_enable` is on and a control key
// is available (app/remote_control_key.h).
//
// The wire: JSON, one object per line (UTF-8, "\n"-terminated, at most `kMaximumLineSize` bytes,
// nesting at most `kMaximumJsonDepth` levels: a deeper request is answered as no request).
//   server: {"challenge": "<64 hex digits>"}
//   client: {"response": "<hex HMAC-SHA256 of the challenge under the key>"}
//   server: {"authenticated": true}        or {"error": {...}} and the connection closes
//   client: {"id": 7, "object": "SyncProcess", "operation": "pause_sync_framework", "arguments": []}
//   server: {"id": 7, "result": null}      or {"id": 7, "error": {"type": "ValueError", "message": "..."}}
// A client whose whole answer to the challenge has not arrived within `kAuthenticationTimeout` of
// the challenge is dropped, however it trickles its bytes. An error
// inside an operation goes back to the caller and the connection stays open.
//
// Ownership: the application object builds one server per start of sync and keeps it until the
// process ends; the server shares the remote object with its threads. Destroying the server (tests,
// a later start of sync) stops listening, closes the connections and waits, bounded, for its threads.
//
// Threads: "ControlServer" accepts; each connection is served on its own "ControlServerConnection"
// thread (at most `kMaximumConnections` at once). Operations run there, concurrently with the engine;
// everything they call is safe from any thread. `State::mutex` guards the listening state and the
// open connections; it is never held while an operation runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_utils/seconds.h"

namespace quarn {

class SyncFrameworkController;

class SyncProcess {
 public:
  // Uploads the file at the path to the service's logs folder (the diagnostic reporter's upload,
  // with the signed-in user's client-log metadata and extension "zip", no back-off); the uploaded
  // file's id, or none when the upload failed.
  using UploadTestLogFile = std::function<std::optional<std::string>(const std::string& file_sys_path)>;

  static constexpr double kMaximumTopDownDeleteWaitTime = 20.0;
  static constexpr std::string_view kTestLogFileContents = "pindle send logs test";

  // `logs_folder_sys_path`: the only folder `set_log_file_sys_path` may point into (none: the
  // application's logs folder). `upload_test_log_file` empty: `send_logs` answers none.
  SyncProcess(std::shared_ptr<SyncFrameworkController> controller, UploadTestLogFile upload_test_log_file = {},
              std::optional<std::string> logs_folder_sys_path = std::nullopt);

  // Runs the operation with positional arguments and returns its result. An unknown operation, a
  // wrong number or type of arguments raise TypeError; the operation's own errors pass through.
  nlohmann::json call(std::string_view operation, const nlohmann::json& arguments);

  // ---- The operations.
  std::int64_t pid() const;
  nlohmann::json problem_items() const;
  bool has_work() const;
  void stop_sync_framework();
  void pause_sync_framework();
  void resume_sync_framework();
  bool install_auto_answerer(const std::string& question_name, const nlohmann::json& answer);
  // [true, value] or [false, null].
  nlohmann::json inspect_config(const std::string& config_key) const;
  void retry_all();
  // ValueError above 20 s ("Values larger than 20 seconds are not allowed") and below 0 ("Negative
  // values are not allowed").
  void set_top_down_delete_wait_time(double seconds);
  void dump_sync_framework_state();
  // ValueError unless the file is in the logs folder (or a folder below it) and no symbolic link.
  void set_log_file_sys_path(const std::string& file_sys_path);
  std::string get_app_version_number() const;
  bool get_user_is_currently_logged_in() const;
  std::optional<std::string> get_logged_in_user_id() const;
  std::int64_t get_synced_item_count() const;
  // Writes the test bytes into a new private temporary file ending in ".zip", uploads it and deletes
  // it again in every case; the uploaded file's id or none.
  std::optional<std::string> send_logs();

 private:
  std::shared_ptr<SyncFrameworkController> controller_;
  UploadTestLogFile upload_test_log_file_;
  std::optional<std::string> logs_folder_sys_path_;
};

struct RemoteControlServerOptions {
  // The key; none: RemoteControlKey::load() at launch.
  std::optional<std::string> key;
  // The port; none: app.remote_control_port. 0 lets the system choose (tests).
  std::optional<int> port;
  // Passed to the remote object.
  SyncProcess::UploadTestLogFile upload_test_log_file;
  std::optional<std::string> logs_folder_sys_path;
};

class RemoteControlAPIServer {
 public:
  static constexpr std::string_view kObjectName = "SyncProcess";
  static constexpr std::size_t kMaximumLineSize = 1 << 20;
  static constexpr int kMaximumConnections = 16;
  static constexpr std::chrono::seconds kAuthenticationTimeout{10};

  explicit RemoteControlAPIServer(std::shared_ptr<SyncFrameworkController> controller,
                                  RemoteControlServerOptions options = {});
  ~RemoteControlAPIServer();
  RemoteControlAPIServer(const RemoteControlAPIServer&) = delete;
  RemoteControlAPIServer& operator=(const RemoteControlAPIServer&) = delete;

  // When app.remote_control_enable is on and a key is available: logs "Remote control enabled -
  // running control server" and starts "ControlServer"; returns at once whether it started. A port
  // that cannot be listened on is logged at ERROR on that thread and the server ends; the client
  // goes on.
  bool launch_if_possible();

  // Waits at most `timeout` until the server listens or has given up; the port it listens on, or
  // none (never launched, or the port could not be had).
  std::optional<int> wait_until_listening(Seconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  RemoteControlServerOptions options_;
};

}  // namespace quarn
