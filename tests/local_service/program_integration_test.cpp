// The program quarn-local-service as a person runs it: it prints its addresses and the CA file,
// creates the users it is given, accepts the build's OAuth client and the added ones, keeps its
// data folder across runs and stops cleanly on SIGINT and SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_service/local_service.h"
#include "raw_connection.h"
#include "support/local_service_client.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// Starts the built executable as a child process and checks it from outside, through its output,
// exit code, files and HTTPS replies. RunningService holds the child and the output read so far. A
// test first waits for the text ending in "control.key)", then takes addresses with printed() and
// reads the CA and key from the data folder. stop_with() must come before checks on the final
// output, because it collects what is left. Argument errors go through run_program instead, as
// those runs end by themselves.
extern char** environ;

namespace quarn::local_service {
namespace {

using test_support::form_body;
using test_support::HttpsClient;
using nlohmann::json;

// The descriptor stands for this one process, so a later signal cannot reach another process that
// was given the same number. It also turns readable when the process ends, which stop_with() polls
// for.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// With a null siginfo the kernel fills in the details as it does for kill().
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// An upper bound for slow machines, not a delay: the waits that use it return as soon as their
// condition holds.
constexpr auto kGenerous = std::chrono::seconds(60);

std::string program_path() { return test_support::built_program_path("tools/local_service/quarn-local-service"); }

// The program running as a child: standard output read through a pipe, standard error into a
// file; ended through its pidfd. A child still running at the end is killed and reaped.
class RunningService {
 public:
  RunningService(const std::vector<std::string>& arguments, const std::filesystem::path& error_file) {
    std::vector<std::string> texts{program_path()};  // may throw: before anything is opened
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `texts`, which must not grow or go away before
    // posix_spawn has returned.
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both original pipe ends out of the started program. The copy that dup2
    // makes on standard output does not inherit the flag, so that one stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    out_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // O_TRUNC empties the file at each start, so a second run with the same path shows just its
    // own errors.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns the error number itself instead of setting errno.
    int error = ::posix_spawn(&pid_, texts[0].c_str(), &actions, nullptr, argv.data(), environ);
    // Once the child has its copy, the parent has to close its own write end: while that is open,
    // read() would block instead of reporting the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) throw std::runtime_error("cannot start " + texts[0]);
    // A child that has already ended keeps its pid until it is reaped, so this still opens the
    // right process.
    pidfd_ = open_pidfd(pid_);
    if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
  }
  ~RunningService() {
    if (pidfd_ >= 0) {
      // A failed ASSERT leaves the test without stop_with(). SIGKILL cannot be caught, so the
      // waitpid that follows does not hang on a child that ignores milder signals.
      if (!reaped_) {
        signal_pidfd(pidfd_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
      ::close(pidfd_);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would close the same descriptors and reap the same child a second time.
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Reads standard output until it holds `text` (true) or ends, or the wait runs out (false).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds wait = kGenerous) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    // The search covers everything read so far, because the text may be split between two reads or
    // may have arrived during an earlier wait.
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // This also keeps a negative timeout from poll(), which would take it as "wait forever".
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      // An interrupted poll goes round again with the time left computed anew, so interruptions do
      // not lengthen the wait.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `signal` and waits for the end: the exit code, 128 + a signal, or -1 when it did not end.
  int stop_with(int signal) {
    if (signal_pidfd(pidfd_, signal) != 0) return -1;
    // Waiting on the pidfd gives the wait a time limit, which a plain waitpid lacks. After it the
    // child has ended, and waitpid returns at once.
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGenerous).count())) != 1) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    // From here the pid may belong to another process, so the destructor must neither signal nor
    // wait for it.
    reaped_ = true;
    drain();
    // A clean exit gives 0, while a child that dies of an unhandled SIGINT (2) gives 130 and of
    // SIGTERM (15) gives 143. Expecting 0 therefore proves that the program handled the signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Reads what is left of standard output after the end.
  void drain() {
    char buffer[4096];
    pollfd p{out_, POLLIN, 0};
    // Bytes written before the end stay in the pipe. Its closing also counts as ready, and read()
    // then returns 0 and ends the loop; the 5 s limit applies if some other process still holds
    // the write end.
    while (::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The value printed after `label` on its line.
  std::string printed(const std::string& label) const {
    auto at = output_.find(label);
    if (at == std::string::npos) return "";
    auto start = output_.find_first_not_of(' ', at + label.size());
    return output_.substr(start, output_.find('\n', start) - start);
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  // Set once stop_with() has collected the exit status.
  bool reaped_ = false;
  std::string output_;
};

using test_support::read_file;

// Hands back the reply unchecked, so the same call serves grants that should succeed and those
// that should be refused.
test_support::HttpsReply password_grant(HttpsClient& client, const std::string& base, const std::string& client_id,
                                        const std::string& secret, const std::string& login,
                                        const std::string& password) {
  return client.request("POST", base + "oauth2/token",
                        form_body({{"client_id", client_id},
                                   {"client_secret", secret},
                                   {"grant_type", "password"},
                                   {"username", login},
                                   {"password", password},
                                   {"quarn_device_id", "0"},
                                   {"quarn_device_name", "NotAvailable"}}),
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
}

TEST(ProgramTest, ServesUntilSignalledAndKeepsItsDataFolder) {
  test_support::TempDir folder;
  // Not created here: the first run has to make it, with the permissions checked below.
  const auto data = folder / "data";
  const std::vector<std::string> arguments = {"--data", data.string(), "--port", "0", "--user", "bob@example.com:bob-pw",
                                              "--client", "other-app:other-secret"};
  // Both strings are empty during the first run, which skips the comparisons with an earlier run;
  // the second run finds the first one's values in them.
  std::string refresh_token;
  std::string ca_before;
  // The first run ends with SIGINT, the second (on the same data folder and user) with SIGTERM.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    RunningService program(arguments, folder / "stderr.txt");
    // The newline is part of the text, so the wait does not end on a half-printed line.
    ASSERT_TRUE(program.wait_for_output("control.key)\n")) << program.output() << read_file(folder / "stderr.txt");
    std::smatch match;
    std::string listening = program.printed("listening on");
    ASSERT_TRUE(std::regex_match(listening, match, std::regex(R"(https://127\.0\.0\.1:(\d+)/)"))) << listening;
    // Port 0 asks the system for a free port, and the program has to print the one it got.
    EXPECT_NE(match[1].str(), "0");
    const std::string base = listening;
    EXPECT_EQ(program.printed("API:"), base + "2.0/");
    EXPECT_EQ(program.printed("upload:"), base + "api/2.0/");
    EXPECT_EQ(program.printed("CA file:"), (data / "ca.pem").string());
    EXPECT_EQ(program.printed("redirect:"), base + "static/sync_redirect.html");
    EXPECT_EQ(program.printed("ping:"), base + "ping");
    EXPECT_EQ(program.printed("metrics:"), base + "index.php?rm=quarn_gen204_sync_record");
    struct stat folder_stat {};
    ASSERT_EQ(::stat(data.c_str(), &folder_stat), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(folder_stat.st_mode & 0777, 0700u) << "the folder of keys and tokens is private";

    std::string ca = read_file(data / "ca.pem");
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    if (!ca_before.empty()) {
      EXPECT_EQ(ca, ca_before) << "clients keep trusting the same CA";
    }
    ca_before = ca;
    struct stat key_stat {};
    ASSERT_EQ(::stat((data / "control.key").c_str(), &key_stat), 0);
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);

    // Trusting just the CA from the data folder makes each request below also a check that the
    // service's certificate was issued by it.
    HttpsClient client(ca);
    auto granted = password_grant(client, base, kDefaultClientId, kDefaultClientSecret, "bob@example.com", "bob-pw");
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_EQ(password_grant(client, base, "other-app", "other-secret", "bob@example.com", "bob-pw").status, 200);
    EXPECT_EQ(password_grant(client, base, "other-app", "wrong", "bob@example.com", "bob-pw").json()["error"],
              "invalid_client");
    auto me = client.request("GET", base + "2.0/users/me", "",
                             {{"Authorization", "Bearer " + granted.json()["access_token"].get<std::string>()}});
    EXPECT_EQ(me.json()["login"], "bob@example.com");
    // This token was issued by the process of the first run, so accepting it shows that tokens are
    // stored in the data folder and not just in memory.
    if (!refresh_token.empty()) {
      auto refreshed = client.request("POST", base + "oauth2/token",
                                      form_body({{"client_id", kDefaultClientId},
                                                 {"client_secret", kDefaultClientSecret},
                                                 {"grant_type", "refresh_token"},
                                                 {"refresh_token", refresh_token}}),
                                      {{"Content-Type", "application/x-www-form-urlencoded"}});
      EXPECT_EQ(refreshed.status, 200) << "the first run's refresh token survives: " << refreshed.body;
    }
    refresh_token = granted.json()["refresh_token"];

    std::string key = read_file(data / "control.key");
    // A line end would not be valid inside the header value. For "abc\n" the last other character
    // is at 2, so erasing starts at 3.
    key.erase(key.find_last_not_of("\r\n") + 1);
    auto control = client.request("POST", base + "_control/stream_end", "{}", {{"X-Quarn-Control-Key", key}});
    EXPECT_EQ(control.status, 200) << control.body;

    EXPECT_EQ(program.stop_with(signal), 0) << read_file(folder / "stderr.txt");
    EXPECT_NE(program.output().find("stopping"), std::string::npos) << program.output();
  }
}

TEST(ProgramTest, RequiresTheClientsUserAgentAndKeepsFewPositionsWhenAsked) {
  test_support::TempDir folder;
  RunningService program({"--data", (folder / "data").string(), "--port", "0", "--user", "eve@example.com:eve-pw",
                          "--strict-user-agent", "--event-retention", "2", "--io-threads", "3"},
                         folder / "stderr.txt");
  ASSERT_TRUE(program.wait_for_output("control.key)\n")) << program.output() << read_file(folder / "stderr.txt");
  const std::string base = program.printed("listening on");
  HttpsClient client(read_file(folder / "data" / "ca.pem"));
  // The order matters: agent[0] is the user agent and agent[1] the content type, and both are
  // picked by index below.
  const HttpsClient::Headers agent = {{"User-Agent", "Quarn Sync/4.1.2;Linux/6.1;x86_64/64bit"},
                                      {"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string form = form_body({{"client_id", kDefaultClientId},
                                      {"client_secret", kDefaultClientSecret},
                                      {"grant_type", "password"},
                                      {"username", "eve@example.com"},
                                      {"password", "eve-pw"},
                                      {"quarn_device_id", "0"},
                                      {"quarn_device_name", "NotAvailable"}});
  // The same form without the user agent, so the 400 can come from nothing else once the next
  // request succeeds.
  EXPECT_EQ(client.request("POST", base + "oauth2/token", form, {agent[1]}).status, 400);
  auto granted = client.request("POST", base + "oauth2/token", form, agent);
  ASSERT_EQ(granted.status, 200) << granted.body;

  HttpsClient::Headers rest = {agent[0], {"Authorization", "Bearer " + granted.json()["access_token"].get<std::string>()}};
  // Four changes against a retention of two push the first position out of what is kept.
  for (const char* name : {"a", "b", "c", "d"}) {
    auto made = client.request("POST", base + "2.0/folders", json{{"name", name}, {"parent", {{"id", "0"}}}}.dump(), rest);
    ASSERT_EQ(made.status, 201) << made.body;
  }
  auto feed = client.request("GET", base + "2.0/events?stream_position=1&stream_type=all&limit=100", "", rest);
  ASSERT_EQ(feed.status, 200) << feed.body;
  ASSERT_FALSE(feed.json()["entries"].empty());
  EXPECT_EQ(feed.json()["entries"][0]["event_type"], "OUT_OF_DATE") << "the first position is no longer kept";
  EXPECT_EQ(program.stop_with(SIGTERM), 0) << read_file(folder / "stderr.txt");
}

TEST(ProgramTest, RefusesBadArguments) {
  test_support::TempDir folder;
  const std::string data = (folder / "data").string();
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  // From the third case on, the refusals come with a complete --data, so the argument after it is
  // what causes them.
  const std::vector<Case> cases = {
      {{}, 2},                                                // nowhere to keep its data
      {{"--data"}, 2},                                        // an option without its value
      {{"--data", data, "--user", "no-password"}, 2},         // LOGIN:PASSWORD
      {{"--data", data, "--client", ":secret"}, 2},           // ID:SECRET
      {{"--data", data, "--port", "70000"}, 2},               // no such port
      {{"--data", data, "--port", "74x3"}, 2},                // not a number
      {{"--data", data, "--retry-timeout", "0"}, 2},          // a poll must last
      {{"--data", data, "--event-retention", "-1"}, 2},       // a number of positions
      {{"--data", data, "--io-threads", "0"}, 2},             // at least one thread
      {{"--data", data, "--frobnicate"}, 2},                  // unknown
      {{"--help"}, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    auto result = test_support::run_program(program_path(), c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << shown << result.err;
    // Requested help belongs on standard output, whereas a refusal has to explain itself on
    // standard error.
    if (c.exit_code == 0) {
      EXPECT_NE(result.out.find("usage:"), std::string::npos) << shown;
    } else {
      EXPECT_FALSE(result.err.empty()) << shown << ": a refusal says why";
    }
  }
}

// /proc lists one entry per open descriptor of that process. The handle used for listing belongs
// to the test process and is not counted.
std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

TEST(ProgramTest, AcceptingRestsWhileNoDescriptorIsLeft) {
  test_support::TempDir folder;
  RunningService program({"--data", (folder / "data").string(), "--port", "0"}, folder / "stderr.txt");
  ASSERT_TRUE(program.wait_for_output("control.key)\n")) << program.output() << read_file(folder / "stderr.txt");
  const std::string base = program.printed("listening on");
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  const std::string ca = read_file(folder / "data" / "ca.pem");
  std::string key = read_file(folder / "data" / "control.key");
  key.erase(key.find_last_not_of("\r\n") + 1);
  // A connection made while there are descriptors; it stays open throughout.
  HttpsClient control(ca);
  // A failed request yields -1, which keeps the loop below waiting and fails the assertions
  // instead of throwing on a missing field.
  auto counters = [&] {
    auto r = control.request("POST", base + "_control/counters", "{}", {{"X-Quarn-Control-Key", key}});
    return r.status == 200 ? r.json() : json{{"accept_pauses", -1}};
  };
  // Besides checking the start value, this request puts the control connection to use before the
  // limit drops.
  ASSERT_EQ(counters()["accept_pauses"], 0);

  // The service may open a few more descriptors; the connections beyond them wait in the backlog.
  rlimit saved{};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  // Copying keeps the hard limit, so the soft one can be raised again later without privileges.
  rlimit scarce = saved;
  // The limit bounds descriptor numbers: with 20 open and no gaps, a limit of 24 leaves room for
  // four more.
  scarce.rlim_cur = open_descriptors(program.pid()) + 4;
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &scarce, nullptr), 0);
  std::vector<int> waiting;
  // Sixteen exceeds the four spare descriptors. The kernel completes a connection before the
  // service accepts it, so these calls do not depend on the service having descriptors.
  for (int i = 0; i < 16; ++i) waiting.push_back(testing::connect_tcp(port));
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (counters()["accept_pauses"].get<std::int64_t>() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The service rests between tries (a pause counted) rather than trying again at once; what it
  // spends meanwhile is measured in bench/local_service_accept_bench.
  ASSERT_GE(counters()["accept_pauses"].get<std::int64_t>(), 1) << "the service never ran out of descriptors";

  // With descriptors back, new connections are served again.
  for (int fd : waiting) {
    if (fd >= 0) ::close(fd);
  }
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  // A new client is needed here, since the control connection was accepted before the shortage and
  // would not show that accepting has resumed.
  HttpsClient fresh(ca);
  EXPECT_EQ(fresh.request("GET", base + "ping").status, 200);
  EXPECT_EQ(program.stop_with(SIGTERM), 0) << read_file(folder / "stderr.txt");
}

}  // namespace
}  // namespace quarn::local_service
