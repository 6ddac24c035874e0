/*
 * Starts programs with posix_spawn, with pipes on their three standard streams, and collects what
 * they print. The constructor spawns the child and feeds its input; after that, read_some is the
 * one place that moves output from the pipes into out_ and err_, and wait_for_output and wait call
 * it in a loop. exit_code_ is set once the child has been reaped, and from then on its pid is no
 * longer signalled. The remaining functions find processes through /proc, build the path of a
 * built program and read a plain pipe up to a marker.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace quarn::test_support {
namespace {

// Takes the error as a parameter because posix_spawn returns its error number, while the other
// callers pass errno.
[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  // Resetting to -1 makes a second close harmless, so an end can be closed early and the
  // destructor still run.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of other programs this process starts. The copies that
  // dup2 makes in the child do not carry the flag, so its standard streams survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// A name with a value replaces or adds a variable, and a name without one removes it. With A=1 and
// B=2 inherited, the changes {A: "5", B: none} leave just A=5.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (changes.find(name) == changes.end()) result.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) result.push_back(name + "=" + *value);
  return result;
}

// The pointers refer into the strings of `texts`, which must stay alive and unchanged until the
// spawn. The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProgramResult run_program(const std::string& path, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::optional<std::string>>& environment) {
  RunningProgram program(path, arguments, environment);
  // The hour is a limit after which wait kills the program, not a time that is always spent.
  return program.wait(std::chrono::hours(1));
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::optional<std::string>>& environment,
                               const std::string& standard_input) {
  Fd out_read, out_write, err_read, err_write, in_read, in_write;
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  make_pipe(in_read, in_write);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added: the pipe ends must be copied onto 0,
  // 1 and 2 before the close of everything from 3 up takes the originals away.
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  // The program gets the three standard descriptors only, whatever this process was started with.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = child_environment(environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  // The path is used as given, without a search through PATH.
  const int spawn_error = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) throw_errno(spawn_error, "posix_spawn");
  // While this process held a write end open, reading the child's output would never reach its
  // end.
  out_write.close();
  err_write.close();
  in_read.close();
  // Small inputs only: the pipe's buffer holds them without a reader.
  if (!standard_input.empty() &&
      ::write(in_write.fd, standard_input.data(), standard_input.size()) != static_cast<ssize_t>(standard_input.size())) {
    throw_errno(errno, "write");
  }
  // Gives the child its end of input; with an empty standard_input it sees that at once.
  in_write.close();
  out_fd_ = out_read.fd;
  err_fd_ = err_read.fd;
  // The object owns the read ends from here, so the local guards must let go of them or they would
  // close them on return.
  out_read.fd = -1;
  err_read.fd = -1;
}

RunningProgram::~RunningProgram() {
  // A child that was not waited for is killed and then reaped, so that neither a running process
  // nor a zombie outlives the object.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits up to the timeout and takes at most one chunk from each stream. The result says whether a
// stream is still open, not whether anything arrived: a timeout with open streams gives true. poll
// skips a negative descriptor, so one closed stream does not disturb the other.
bool RunningProgram::read_some(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  if (::poll(fds, 2, static_cast<int>(timeout.count())) < 0) {
    if (errno == EINTR) return true;
    throw_errno(errno, "poll");
  }
  int* owners[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // Any event leads to a read, not just POLLIN, since a hang-up may be reported alone; the read
    // then returns 0 and the stream is closed.
    if (*owners[i] < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(*owners[i], buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

// Looks in standard output only, over all that was collected so far, so text that came earlier
// succeeds without waiting. Standard error is drained meanwhile, which keeps the child from
// blocking on a full pipe.
bool RunningProgram::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(200)))) break;
  }
  return out_.find(text) != std::string::npos;
}

void RunningProgram::send_signal(int signal_number) {
  // Once the child is reaped, the system may give its pid to another process.
  if (!exit_code_) ::kill(pid_, signal_number);
}

ProgramResult RunningProgram::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    // WNOHANG lets the loop keep emptying the pipes while the child runs; a blocking wait could
    // last forever with a child stuck on a full pipe.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Follows the shell's convention: exit(3) gives 3, and death by SIGKILL, signal 9, gives
      // 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The loop goes on after the kill, so the child is still reaped and its result reports the
    // signal.
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
    // With both streams closed read_some returns at once, and the sleep keeps the loop from
    // spinning until the child exits.
    if (!read_some(std::chrono::milliseconds(50))) ::usleep(20000);
  }
  // Output written just before the exit may still be in the pipes, so they are read until both
  // have ended.
  while (read_some(std::chrono::milliseconds(50))) {
  }
  return ProgramResult{*exit_code_, out_, err_};
}

ProgramResult run_program_until_output(const std::string& path, const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::optional<std::string>>& environment,
                                       const std::string& marker, int signal_number) {
  RunningProgram program(path, arguments, environment);
  // Without the marker no signal is sent, and the program is still waited for.
  if (program.wait_for_output(marker)) program.send_signal(signal_number);
  return program.wait();
}

std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends meanwhile fails the read with ESRCH, which the stream
    // library raises from inside its buffer; such a process is simply not counted.
    std::string cmdline;
    if (const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[4096];
      ssize_t read = 0;
      while ((read = ::read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<std::size_t>(read));
      ::close(fd);
      // A failed read discards what was gathered, as a partial command line could give a false
      // match.
      if (read < 0) continue;
    }
    std::size_t start = 0;
    // Arguments are separated by null bytes and compared whole: for "sh\0-c\0" the pieces start at
    // 0 and 3, and "-" does not match "-c". The break after a match lists a process once even if
    // the argument repeats.
    while (start < cmdline.size()) {
      const std::size_t end = cmdline.find('\0', start);
      if (cmdline.compare(start, (end == std::string::npos ? cmdline.size() : end) - start, argument) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return found;
}

std::string built_program_path(const std::string& name) {
  const char* binary_dir = std::getenv("QUARN_TEST_BINARY_DIR");
  if (!binary_dir) throw std::runtime_error("QUARN_TEST_BINARY_DIR is not set");
  return std::string(binary_dir) + "/" + name;
}

// An empty `until` means reading until the end of the stream or the timeout. What was read is
// returned in either case, possibly with bytes beyond the marker, and the descriptor stays open
// for the caller.
std::string read_pipe(int fd, const std::string& until, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the loop's head, where the time left is worked
    // out anew.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace quarn::test_support
