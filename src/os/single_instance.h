// The hand-over of a second instance's command line to the instance that already runs.
//
// The running instance listens with a SingleInstanceHost on a Unix stream socket in the user's
// runtime folder (single_instance_socket_path()); a second instance calls
// hand_over_to_running_instance with its arguments and ends. Only processes of the same user may
// hand anything over: the host closes every connection whose peer (SO_PEERCRED) is another user,
// whatever the file modes say.
//
// One message per connection, sender to host:
//   4 bytes   the length N of the body, unsigned, big-endian; at most kMaxHandOverBytes
//   N bytes   the body: every argument followed by one NUL byte (so N is 0 for no arguments)
// The arguments are the bytes the sender was given (UTF-8 in practice); an argument cannot hold a
// NUL byte, as none of a process's arguments can. Once the handler has been given the arguments,
// the host answers the one byte kHandOverAccepted and closes the connection. A message that is
// too long, malformed or not complete within the host's read timeout is closed without an answer
// and never reaches the handler.
//
// What happens on the host's thread (connections refused, hand-overs taken, failures) goes to the
// caller's log through the report function of the options; the hand-over's own outcome is its
// result. Neither ever holds the arguments, which may hold a password.
//
// Threads: the host's accept loop runs on one detached thread of its own (system name
// "SingleInstanceHost"), which serves one connection at a time and calls the handler and the
// report function there, so both must return quickly (hand the arguments to the thread that acts
// on them). `listen`, `stop` and the destructor may be called
// from any thread but the host's own; the host is owned by one caller. The client function may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace quarn::os {

// The largest body of a hand-over message.
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;
// The host's answer once the arguments were given to its handler.
inline constexpr char kHandOverAccepted = '\x06';

// "instance.sock" in user_runtime_dir() (the folder is made 0700 when missing).
std::filesystem::path single_instance_socket_path();

// The socket of the instance that owns `data_folder`: "instance-<16 hex digits>.sock" in
// user_runtime_dir(), the digits a hash of the folder's canonical path. Instances of one user with
// different data folders (another HOME or XDG_DATA_HOME) never meet, even where the runtime folder
// is the same for all of them (the fallback folder in /tmp when XDG_RUNTIME_DIR is not set); every
// instance of one data folder meets the same socket, whatever path spelling it was given.
std::filesystem::path single_instance_socket_path(const std::filesystem::path& data_folder);

// A line for the caller's log from the host's thread, at the level it is to be logged at.
struct HostReport {
  enum class Level { debug, info, warning, error };
  Level level = Level::info;
  std::string text;
};

struct SingleInstanceHostOptions {
  // Empty: single_instance_socket_path().
  std::filesystem::path socket_path;
  // How long one connection may take to deliver its whole message.
  std::chrono::milliseconds read_timeout{2000};
  std::size_t max_message_bytes = kMaxHandOverBytes;
  // The user whose connections are served; none: the effective user of this process.
  std::optional<uid_t> allowed_uid;
  // Called on the host's thread with each report; none: nothing is reported. What it throws is
  // dropped.
  std::function<void(const HostReport&)> report;
};

// How `SingleInstanceHost::stop` ended.
enum class HostStop {
  not_listening,         // nothing to stop
  stopped,               // the socket is gone and the thread has ended
  thread_still_running,  // the thread did not end in time (a handler that does not return)
};

class SingleInstanceHost {
 public:
  // Called on the host's thread with the arguments of one hand-over, in their order. An exception
  // it raises is reported and the sender gets no answer.
  using Handler = std::function<void(std::vector<std::string> arguments)>;

  explicit SingleInstanceHost(SingleInstanceHostOptions options = {});
  // Stops the host.
  ~SingleInstanceHost();
  SingleInstanceHost(const SingleInstanceHost&) = delete;
  SingleInstanceHost& operator=(const SingleInstanceHost&) = delete;

  // Creates the socket (0600, in a 0700 folder of this user) and starts the accept loop. A socket
  // file left by a host that has ended is replaced; one where a host still answers is left alone
  // and refused with std::system_error (EADDRINUSE). Any other failure to make the socket is a
  // std::system_error as well; nothing is started then. std::logic_error when already listening.
  void listen(Handler handler);

  // Removes the socket file while it is still this host's, stops the accept loop (the thread is
  // waited for at most 2 s) and closes the socket. Nothing when not listening. A thread that does
  // not end in time (a handler that does not return) is left with what it uses, and the host never
  // listens again.
  HostStop stop();

  bool is_listening() const { return listening_.load(); }
  const std::filesystem::path& socket_path() const { return options_.socket_path; }

 private:
  // The host's thread tells when it has ended.
  struct ThreadEnd {
    std::mutex mutex;  // guards ended
    std::condition_variable ended_changed;
    bool ended = false;
  };

  void run();
  void serve(UniqueFd connection);
  bool socket_file_is_ours() const;
  void report(HostReport::Level level, std::string text) const;

  SingleInstanceHostOptions options_;
  Handler handler_;
  UniqueFd listener_;
  UniqueFd wake_fd_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::shared_ptr<ThreadEnd> thread_end_;  // set while a thread runs or was left running
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
};

// The outcome of a hand-over; true when the running instance accepted the arguments.
struct HandOverResult {
  enum class Failure {
    none,
    no_instance,   // nothing listens at the socket (`detail`: the socket's path)
    unreachable,   // the socket could not be reached (`detail`: the system's error)
    socket_setup,  // the connection could not be set up (`detail`: the system's error)
    not_taken,     // the instance did not take the arguments (`detail`: how the exchange ended)
  };
  Failure failure = Failure::none;
  std::string detail;

  bool accepted() const { return failure == Failure::none; }
  explicit operator bool() const { return accepted(); }
};

// Hands `arguments` to the instance listening at `socket_path` (empty: single_instance_socket_path())
// and waits, at most `timeout` in all, for its answer. Accepted when the running instance took
// them; not when no instance listens there or none answered in time (then the arguments count as
// not handed over). Never throws for an instance that is missing, gone or refusing;
// std::invalid_argument for an argument holding a NUL byte or arguments longer than
// kMaxHandOverBytes together.
HandOverResult hand_over_to_running_instance(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                                   const std::filesystem::path& socket_path = {});

}  // namespace quarn::os
