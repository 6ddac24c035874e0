/*
 * Keeps a connection to the drive process up for as long as a MorvikIPC runs. The constructor
 * starts a request server, launches the drive or publishes a channel file for one started
 * elsewhere, waits for the drive's clientReady and connects the client to the port it names. A
 * watcher thread then sleeps in `wait_for_trouble` and runs `recover` when the drive ends or the
 * connection breaks. The threads meet in `Shared`: its flags change under the mutex, `changed`
 * wakes the condition waits and `wake_fd` wakes the watcher's poll. `stop` ends the watcher before
 * it takes down the rest.
 */
#include "ipc/morvik_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conf/configuration.h"
#include "ipc/channel_processor.h"
#include "ipc/connection_token.h"
#include "ipc/downloader.h"
#include "ipc/morvik_drive_channel.h"
#include "ipc/simple_listening_server.h"
#include "ipc/tcp_channel.h"
#include "log/log.h"
#include "os/private_file.h"
#include "os/process.h"
#include "os/runtime_dir.h"
#include "os/unique_fd.h"
#include "sync/adapter/morvik_drive_parts.h"
#include "sync/core/sync_thread.h"
#include "util/notification_center.h"
#include "util/status_change_notifications.h"

namespace quarn::ipc {

namespace {

using Clock = std::chrono::steady_clock;
// Nothing signals `changed` when the drive process ends, so the wait for clientReady looks for
// that itself at this interval.
constexpr std::chrono::milliseconds EXIT_CHECK_SLICE{50};
constexpr Seconds JOIN_BUDGET{10.0};

std::string configured_string(std::string_view key, std::string fallback) {
  const Configuration& configuration = Configuration::get_shared_instance();
  if (!configuration.contains(key)) return fallback;
  try {
    return configuration.get_string(key);
  } catch (const std::exception&) {
    return fallback;
  }
}

int configured_port() {
  const Configuration& configuration = Configuration::get_shared_instance();
  // Port 0 asks the system for a free port; the constructor reads the real one back from the
  // server.
  if (!configuration.contains("ipc.sync_server.port")) return 0;
  try {
    return static_cast<int>(configuration.get_int("ipc.sync_server.port"));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string drive_executable(const std::string& given) {
  if (!given.empty()) return given;
  std::string configured = configured_string("qfd.morvik_sys_path", "");
  if (!configured.empty()) return configured;
  // The last resort is a `morvik` beside this program: running as /opt/app/bin/tool gives
  // /opt/app/bin/morvik.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "morvik").string();
}

// Swallows every exception because the watcher thread calls it in the middle of `recover`, which
// has to go on whether or not the status could be posted.
void post_status(const std::string& adapter_id, std::string_view status) {
  try {
    NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification(adapter_id, status));
  } catch (...) {
    QLOG_EXCEPTION("Posting the drive's status {} failed", status);
  }
}

}  // namespace

// Owned by MorvikIPC and by the watcher's closure. The request handler and the client's broken
// callback hold only weak pointers, since `Shared` itself owns the server and the client and
// strong ones would form a cycle.
struct MorvikIPC::Shared {
  MorvikIPCOptions options;
  std::string token;
  std::shared_ptr<MorvikClient> client;
  std::shared_ptr<SimpleListeningServer> server;
  std::shared_ptr<SyncThread> server_thread;
  std::shared_ptr<SyncThread> watcher_thread;
  os::UniqueFd wake_fd;
  int port = 0;

  mutable std::mutex mutex;  // guards the fields below up to `stopping`
  std::condition_variable changed;
  bool awaiting_ready = false;
  std::optional<int> ready_port;
  // The port of the drive the client is connected to (none: not connected).
  std::optional<int> connected_port;
  // Without the launch flag: a drive on another port that announced itself while none was awaited.
  std::optional<int> unawaited_ready_port;
  bool broken = false;
  bool stopping = false;
  bool stopped = false;

  // The channel file this channel wrote (empty: none).
  std::filesystem::path channel_file;

  std::atomic<bool> connected{false};
  std::atomic<int> launches{0};
  std::atomic<pid_t> child_pid{0};
  // Used by the constructor, then by the watcher thread alone, then by stop once the watcher ended.
  std::optional<os::ChildProcess> child;

  void on_client_ready(int server_port) {
    {
      std::lock_guard lock(mutex);
      // While a drive is awaited, the first announcement is taken. Without the launch flag and
      // connected to port 5000, another clientReady for 5000 is ignored, while one for 5001 is
      // stored and marks the connection broken; `recover` then picks up 5001 in `expect_ready` and
      // connects without waiting.
      if (awaiting_ready && !ready_port) {
        ready_port = server_port;
        changed.notify_all();
        return;
      }
      // A drive this program launched announces itself once. One started elsewhere may have been
      // started again (the one before ended, perhaps before any call noticed): the newest
      // announcement on another port is the drive to talk to.
      if (options.launch || server_port == connected_port) {
        QLOG_INFO("Ignored a clientReady for port {}: the drive is already connected", server_port);
        return;
      }
      QLOG_INFO("A drive announced itself on port {}: connecting to it", server_port);
      unawaited_ready_port = server_port;
      broken = true;
      changed.notify_all();
    }
    wake();
  }

  void on_broken() {
    {
      std::lock_guard lock(mutex);
      broken = true;
      changed.notify_all();
    }
    // The notification reaches threads waiting on `changed`; the watcher's poll sees only the
    // descriptor, so both are needed.
    wake();
  }

  void wake() const {
    const std::uint64_t one = 1;
    // The write fails when the counter is full, and then the descriptor is already readable, so
    // the result does not matter.
    [[maybe_unused]] ssize_t written = ::write(wake_fd.get(), &one, sizeof(one));
  }

  void drain_wake() const {
    // One read resets the counter, so several wakes collapse into one; the descriptor is
    // non-blocking, so an empty counter does not hang the watcher.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(wake_fd.get(), &count, sizeof(count));
  }

  bool is_stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Starts the drive with the request server's port; the token travels through a pipe that becomes
  // the drive's descriptor 3, written before the drive starts.
  void launch_drive() {
    const std::string executable = drive_executable(options.executable);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of spawned processes; the drive gets the read end only
    // through `passed_fds`.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    os::UniqueFd read_end(fds[0]);
    os::UniqueFd write_end(fds[1]);
    const std::string handed = token + "\n";
    if (::write(write_end.get(), handed.data(), handed.size()) != static_cast<ssize_t>(handed.size())) {
      throw std::system_error(errno, std::generic_category(), "writing the channel token");
    }
    // With the write end closed, the drive reads end of file after the token.
    write_end.reset();
    const std::vector<std::string> args = {executable, "--ipc-sender-port", std::to_string(port),
                                           std::string(TOKEN_FD_ARGUMENT), "3"};
    QLOG_DEBUG("launching Morvik with args: {}", fmt::join(args, " "));
    os::SpawnOptions spawn;
    spawn.passed_fds = {{read_end.get(), 3}};
    spawn.new_session = true;
    // Emptied first, so that a spawn that throws leaves no handle to the earlier process.
    child.reset();
    child.emplace(os::spawn_process(args, spawn));
    child_pid.store(child->pid());
    launches.fetch_add(1);
  }

  // Where a drive started by someone else finds the token and the port.
  void publish_channel_file() {
    std::filesystem::path path = options.channel_file;
    if (path.empty()) path = os::user_runtime_dir() / std::string(DRIVE_CHANNEL_FILE_NAME);
    os::write_private_file(path, fmt::format("{}\n{}\n", token, port));
    channel_file = path;
    QLOG_INFO("Not launching the drive: a drive started elsewhere connects with the token and port in {}",
              path.string());
  }

  // Removes the channel file, unless another instance has replaced it with its own since.
  void withdraw_channel_file() {
    if (channel_file.empty()) return;
    try {
      const std::optional<std::string> held = os::read_private_file(channel_file, 4096);
      // The file's first line must be this channel's token; the newline in the comparison keeps a
      // longer token with the same beginning from matching.
      if (held && held->rfind(token + "\n", 0) == 0) std::filesystem::remove(channel_file);
    } catch (const std::exception& error) {
      QLOG_WARNING("Removing the drive channel file {} failed: {}", channel_file.string(), error.what());
    }
    channel_file.clear();
  }

  // False when no drive was launched, so a wait for one started elsewhere is not cut short.
  bool child_has_exited() const { return child && child->handle().has_exited(); }

  // Ends the launched drive: `signal_number` first, SIGKILL after `budget`; reaps it.
  void end_child(int signal_number, std::chrono::milliseconds budget) {
    if (!child) return;
    try {
      if (!child->handle().has_exited()) child->handle().send_signal(signal_number);
      if (!child->wait(budget)) {
        child->handle().send_signal(SIGKILL);
        child->wait(std::chrono::milliseconds(5000));
      }
    } catch (const std::exception& error) {
      QLOG_WARNING("Ending the drive process {} failed: {}", child->pid(), error.what());
    }
    // Done even after a failure, so that `drive_pid` reports none and the next launch starts
    // afresh.
    child.reset();
    child_pid.store(0);
  }

  // From now on a clientReady is awaited (before the launch, so that a quick drive is not missed).
  void expect_ready() {
    std::lock_guard lock(mutex);
    awaiting_ready = true;
    // Takes over an announcement that came while none was awaited, and otherwise clears the port
    // of the previous drive.
    ready_port = std::exchange(unawaited_ready_port, std::nullopt);
  }

  // Waits for an awaited clientReady (at most `limit`, none: until stop; a launched drive that ends
  // ends the wait), then connects the client. Whether the drive is connected.
  bool await_ready_and_connect(std::optional<std::chrono::milliseconds> limit) {
    const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    std::optional<int> drive_port;
    {
      std::unique_lock lock(mutex);
      awaiting_ready = true;
      while (!ready_port && !stopping) {
        if (deadline && Clock::now() >= *deadline) break;
        if (child_has_exited()) break;
        changed.wait_for(lock, EXIT_CHECK_SLICE);
      }
      drive_port = ready_port;
      awaiting_ready = false;
      // Cleared before connecting: a break reported from here on sets it again and the watcher
      // acts on it, while clearing it after `connect` could wipe out a fresh report.
      broken = false;
      connected_port.reset();
      if (stopping) return false;
    }
    if (!drive_port) {
      QLOG_WARNING("Morvik did not call clientReady{}", child_has_exited() ? " before it ended" : " in time");
      return false;
    }
    QLOG_DEBUG("Morvik is Ready!");
    try {
      // The mutex is not held here, so `stop` and `on_client_ready` need not wait for a slow
      // drive.
      client->connect(*drive_port, token);
    } catch (const std::exception& error) {
      QLOG_WARNING("Connecting to Morvik on port {} failed: {}", *drive_port, error.what());
      return false;
    }
    {
      std::lock_guard lock(mutex);
      connected_port = drive_port;
    }
    connected.store(true);
    return true;
  }

  // Sleeps `span` unless stopped first; false when stopped.
  bool pause_unless_stopping(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, span, [this] { return stopping; });
  }

  // Waits until the launched drive ends, the connection breaks or stop.
  void wait_for_trouble() {
    for (;;) {
      {
        // Checked before each poll. The flags are set before the descriptor is written, so a
        // change just after this check leaves the descriptor readable and poll returns at once.
        std::lock_guard lock(mutex);
        if (stopping || broken) return;
      }
      pollfd fds[2] = {{wake_fd.get(), POLLIN, 0}, {child ? child->handle().fd() : -1, POLLIN, 0}};
      const int ready = ::poll(fds, child ? 2 : 1, -1);
      // A signal (EINTR) leaves both `revents` at zero and simply leads to another turn; other
      // errors pause for a second so that a lasting one does not spin.
      if (ready < 0 && errno != EINTR) {
        QLOG_WARNING("Watching the drive failed: {}", std::error_code(errno, std::generic_category()).message());
        pause_unless_stopping(std::chrono::milliseconds(1000));
        continue;
      }
      // Poll keeps reporting a counter that has not been read, so without this the loop would
      // spin.
      if (fds[0].revents != 0) drain_wake();
      if (child && fds[1].revents != 0) {
        QLOG_WARNING("The drive process {} ended", child->pid());
        return;
      }
    }
  }

  void recover() {
    connected.store(false);
    client->close();
    post_status(options.status_adapter_id, CommunicationStatus::OFFLINE);
    if (!options.launch) {
      expect_ready();
      // After a failed connect `connected_port` is empty, so the next clientReady, whatever its
      // port, marks the connection broken and brings the watcher back here.
      if (await_ready_and_connect(std::nullopt)) post_status(options.status_adapter_id, CommunicationStatus::ONLINE);
      return;
    }
    // The drive may still be running when only the connection broke; it is ended first so that it
    // does not run beside its replacement.
    end_child(SIGKILL, std::chrono::milliseconds(5000));
    std::chrono::milliseconds delay = options.relaunch_delay;
    for (;;) {
      if (!pause_unless_stopping(delay)) return;
      // With a `relaunch_delay` of 1 s the pauses are 1, 2, 4 s and so on until MAX_RELAUNCH_DELAY
      // caps them; a failed launch and a drive that does not become ready both lead to the next
      // pause.
      delay = std::min(delay * 2, MAX_RELAUNCH_DELAY);
      try {
        expect_ready();
        launch_drive();
      } catch (const std::exception& error) {
        QLOG_ERROR("Launching Morvik failed: {}", error.what());
        continue;
      }
      QLOG_INFO("Waiting for Morvik to be ready.");
      if (await_ready_and_connect(options.ready_timeout)) {
        post_status(options.status_adapter_id, CommunicationStatus::ONLINE);
        return;
      }
      // The drive just launched is left to `stop`, which ends it with SIGTERM and its own budget
      // once this thread is done.
      if (is_stopping()) return;
      end_child(SIGKILL, std::chrono::milliseconds(5000));
    }
  }

  void watch() {
    while (!is_stopping()) {
      wait_for_trouble();
      if (is_stopping()) return;
      recover();
    }
  }
};

MorvikIPC::MorvikIPC(MorvikQueues queues, std::shared_ptr<const LocalItemsInfoProvider> provider,
                     MorvikIPCOptions options)
    : queues_(queues), shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.options = std::move(options);
  s.token = make_connection_token();
  const int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  s.wake_fd.reset(event_fd);

  std::weak_ptr<Shared> weak = shared_;
  auto handler = std::make_shared<MorvikRequestsHandler>(queues, std::move(provider), [weak](int server_port) {
    if (auto shared = weak.lock()) shared->on_client_ready(server_port);
  });
  const int configured = s.options.sync_server_port.value_or(configured_port());
  s.server = std::make_shared<SimpleListeningServer>(
      std::make_shared<MorvikToSyncChannelProcessor>(handler), std::make_shared<TcpServerTransport>(configured, s.token),
      std::make_shared<FramedTransportFactory>(), std::make_shared<::apache::thrift::protocol::TBinaryProtocolFactory>());
  s.port = s.server->get_port();
  client_ = std::make_shared<MorvikClient>(s.options.morvik_host.value_or(configured_string("ipc.morvik_server.host", "localhost")),
                                           s.token, s.options.call_timeout, [weak](const std::string&) {
                                             if (auto shared = weak.lock()) shared->on_broken();
                                           });
  s.client = client_;

  auto server = s.server;
  s.server_thread = std::make_shared<SyncThread>(
      [server, configured] {
        QLOG_DEBUG("Starting the MorvikRequestServer, listening to port {}", configured);
        server->serve();
      },
      "MorvikRequestServer", true);
  // Serving has to begin before the drive is launched, because clientReady comes in through this
  // server.
  s.server_thread->start();

  try {
    s.expect_ready();
    if (s.options.launch) {
      s.launch_drive();
    } else {
      s.publish_channel_file();
    }
  } catch (const std::exception& error) {
    // The destructor does not run for a constructor that throws, so the server thread, a launched
    // drive and the channel file have to be cleared away here.
    stop();
    throw MorvikLaunchError(fmt::format("Morvik could not be launched: {}", error.what()));
  }
  QLOG_INFO("Waiting for Morvik to be ready.");
  if (!s.await_ready_and_connect(s.options.ready_timeout)) {
    stop();
    throw MorvikLaunchError("Morvik did not become ready");
  }
  auto shared = shared_;
  s.watcher_thread = std::make_shared<SyncThread>([shared] { shared->watch(); }, "MorvikWatcher", true);
  s.watcher_thread->start();
}

MorvikIPC::~MorvikIPC() { stop(); }

void MorvikIPC::stop() {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    // A repeated call, such as the destructor's after an explicit `stop`, returns here.
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    s.changed.notify_all();
  }
  s.wake();
  bool watcher_ended = true;
  if (s.watcher_thread != nullptr) {
    // The watcher goes first, so that it does not relaunch the drive or reconnect while the rest
    // is taken down.
    s.watcher_thread->join(JOIN_BUDGET);
    watcher_ended = !s.watcher_thread->is_alive();
  }
  s.server->stop();
  s.server_thread->join(JOIN_BUDGET);
  client_->close();
  s.connected.store(false);
  // A watcher that is still running may be using `child`, which has no lock, so the process is
  // touched only after that thread has ended.
  if (watcher_ended) {
    s.end_child(SIGTERM, s.options.stop_budget);
  } else {
    QLOG_WARNING("The drive's watcher did not end; the drive process is left running");
  }
  s.withdraw_channel_file();
}

bool MorvikIPC::connected() const { return shared_->connected.load(); }

std::shared_ptr<const MorvikDriveParts> MorvikIPC::engine_parts() {
  auto parts = std::make_shared<MorvikDriveParts>();
  // The weak pointer lets the parts outlive the channel without keeping its state alive; the drive
  // then reports itself as disconnected.
  std::weak_ptr<Shared> shared = shared_;
  parts->drive = std::make_shared<MorvikDriveChannel>(client_, [shared] {
    const auto held = shared.lock();
    return held && held->connected.load();
  });
  parts->fle_source = std::make_shared<MorvikDriveFileLevelEvents>(queues_.fle_queue);
  parts->msync_request_queue = queues_.msync_request_queue;
  std::shared_ptr<MorvikClient> client = client_;
  parts->msynced_folders = [client] {
    std::vector<std::string> folders;
    // Goes straight to the client, so failures arrive as Thrift exceptions, not as the
    // MorvikChannelError that MorvikDriveChannel throws.
    client->morvik([&](morvik::SyncToMorvikClient& drive) { drive.getMsyncedFolders(folders); });
    return folders;
  };
  parts->channel_client = client_;
  parts->fle_processed_receiver = client_;
  std::shared_ptr<DownloadRequestQueue> downloads = queues_.download_request_queue;
  parts->make_downloader = [downloads, client](std::shared_ptr<const QuarnServerAPIOptions> api_options) {
    auto downloader = std::make_shared<Downloader>(
        downloads, client,
        [api_options](QuarnServerAPI::NetworkDownCallback down, QuarnServerAPI::AuthenticationFailedCallback failed) {
          return std::make_unique<QuarnServerAPI>(std::move(down), std::move(failed),
                                                  /*force_preflight_checks_until_sync_status_complete=*/false,
                                                  *api_options);
        });
    std::weak_ptr<Downloader> weak = downloader;
    return MorvikFrameworkListener{.listener = downloader, .has_work = [weak] {
                                     const auto held = weak.lock();
                                     return held && held->has_work();
                                   }};
  };
  return parts;
}

int MorvikIPC::sync_server_port() const { return shared_->port; }

std::optional<pid_t> MorvikIPC::drive_pid() const {
  const pid_t pid = shared_->child_pid.load();
  // 0 stands for no launched drive, which also holds between `end_child` and the next launch.
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

// Counts the processes spawned, the first one included, whether or not they became ready.
int MorvikIPC::launch_count() const { return shared_->launches.load(); }

// Calling the returned factory blocks while the constructor waits for the drive, and throws
// MorvikLaunchError when the drive does not become ready.
DriveChannelFactory morvik_drive_channel_factory() {
  return [](std::shared_ptr<const LocalItemsInfoProvider> provider, bool launch) -> std::shared_ptr<DriveChannel> {
    MorvikIPCOptions options;
    options.launch = launch;
    return std::make_shared<MorvikIPC>(MorvikQueues{}, std::move(provider), std::move(options));
  };
}

}  // namespace quarn::ipc
