// The hand-over of a second instance's command line over the per-user socket: the arguments that
// arrive, the socket file's life (stale, live, removed), messages the host refuses and the check of
// the peer's user.
#include "os/single_instance.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "os/runtime_dir.h"
#include "os/socket_timeout.h"
#include "os/unix_stream_socket.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"

namespace quarn::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a hand-over that works answers at once; only failures would wait this long.
constexpr std::chrono::milliseconds kPatience = 20s;

// The wire form of a hand-over, written out by hand: the length (4 bytes, big-endian; `declared`
// when given, else the body's), then the body, which holds every argument with a NUL after it.
std::string frame_body(const std::string& body, std::optional<std::uint32_t> declared = std::nullopt) {
  // A declared length may differ from the body's size, which lets a test promise more bytes than
  // it sends.
  const std::uint32_t length = declared.value_or(static_cast<std::uint32_t>(body.size()));
  std::string message;
  // The highest byte goes first: a length of 17 is sent as 0, 0, 0, 17.
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xff));
  return message + body;
}

std::string frame(const std::vector<std::string>& arguments) {
  // The NUL after each argument keeps empty ones apart from none: no arguments give an empty body,
  // one empty argument gives a single NUL, and "a", "", "b", "" give the six bytes a, NUL, NUL, b,
  // NUL, NUL.
  std::string body;
  for (const auto& argument : arguments) body += argument + '\0';
  return frame_body(body);
}

// A socket file that a host left behind when it ended without removing it.
void leave_stale_socket(const fs::path& path) {
  // bind() creates the socket file, and closing the descriptor on return does not remove it. What
  // stays is a file that nobody listens behind, so a connection to it is refused.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short of the field, so the path always
  // ends with a NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
}

// The inode tells whether a socket file is still the same one or was removed and made anew under
// the same name. lstat() looks at the entry itself, without following a link; 0 stands for a file
// that cannot be looked at.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Records the arguments of every hand-over; any thread.
class Received {
 public:
  // The handler keeps a pointer to this object, so the object must stay in place and alive for as
  // long as a host may call it.
  SingleInstanceHost::Handler handler() {
    return [this](std::vector<std::string> arguments) {
      std::lock_guard lock(mutex_);
      lists_.push_back(std::move(arguments));
    };
  }
  // Returns a copy made under the lock, so a test can compare it while the host's thread may still
  // be adding to the list.
  std::vector<std::vector<std::string>> lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> lists_;
};

// Records what the host's thread reports; any thread.
class Reports {
 public:
  // Like the handler of Received, the returned function points back to this object and may be
  // called from the host's thread, hence the lock around each addition.
  std::function<void(const HostReport&)> report() {
    return [this](const HostReport& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    };
  }
  // The texts reported at `level`, in their order.
  std::vector<std::string> at(HostReport::Level level) const {
    // Held over the whole loop, since an addition from the host's thread could move the vector's
    // elements while they are read.
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const HostReport& report : reports_) {
      if (report.level == level) texts.push_back(report.text);
    }
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HostReport> reports_;
};

// A private runtime folder for each test, so that the default socket path is the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : runtime_("XDG_RUNTIME_DIR", dir_.path().string()) {}

  // Sends raw bytes as a peer and returns what came back before the host closed the connection.
  static std::string exchange_raw(const fs::path& socket_path, const std::string& bytes) {
    UniqueFd fd = connect_unix_socket(socket_path, kPatience);
    // Bounds the reading below, so that a host which neither answers nor hangs up fails the test
    // instead of blocking it.
    EXPECT_TRUE(set_socket_timeout(fd.get(), kPatience));
    // The host may hang up before it has read everything. MSG_NOSIGNAL turns the SIGPIPE that
    // would end the test program into an error, and that error is ignored because only the answer
    // counts.
    [[maybe_unused]] const auto sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    // The loop ends at the host's close as well as at an error or timeout, so an empty string
    // means that no answer byte arrived. The sending side is never shut down: the host sees a
    // short message as a peer gone quiet, not as an end of stream.
    return answer;
  }

  // The order of these members matters: the folder must exist before the environment variable is
  // pointed at it, and the variable is restored before the folder is removed.
  test_support::TempDir dir_;
  test_support::ScopedEnvironmentVariable runtime_;
  Received received_;
};

TEST_F(SingleInstanceTest, TheHandlerGetsTheExactArgumentsOfEachHandOver) {
  SingleInstanceHost host;
  host.listen(received_.handler());
  // Without options the host listens at the default path, the same one that a hand-over without a
  // path uses. The fixture has placed it below the temporary folder.
  EXPECT_EQ(host.socket_path(), single_instance_socket_path());
  EXPECT_EQ(host.socket_path(), dir_.path() / "quarn-sync" / "instance.sock");
  struct stat st{};
  ASSERT_EQ(::stat(host.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket file, which is what connecting to it takes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The cases that are easy to confuse on the wire are here side by side: no argument at all, one
  // empty argument, and empty arguments between and after others.
  const std::vector<std::vector<std::string>> cases = {
      {"--open-file", "/home/someone/My Documents/a b.txt"},
      {},
      {""},
      {"a", "", "b", ""},
      {"Grüße", "日本語のファイル.txt", "emoji \xF0\x9F\x93\x81"},
      {"-pw=secret with spaces", "--maximized"},
      {std::string(kMaxHandOverBytes - 1, 'x')},  // exactly the limit with its NUL
  };
  for (const auto& arguments : cases) {
    EXPECT_TRUE(hand_over_to_running_instance(arguments, kPatience));
  }
  // No waiting is needed: the answer follows the handler, so once the last hand-over has returned
  // true, every list is recorded. The lists also have to come in the order they were sent.
  EXPECT_EQ(received_.lists(), cases);
  host.stop();
}

TEST_F(SingleInstanceTest, TheSocketOfADataFolderIsTheSameForEverySpellingAndOwnToEachFolder) {
  const fs::path data = dir_.path() / "home" / ".local" / "share" / "Quarn Sync";
  const fs::path other = dir_.path() / "other home" / ".local" / "share" / "Quarn Sync";
  fs::create_directories(data);
  fs::create_directories(other);
  // Gives the data folder a second path that differs in text but leads to the same place.
  fs::create_directory_symlink(data, dir_.path() / "link");
  const fs::path socket = single_instance_socket_path(data);
  EXPECT_EQ(socket.parent_path(), user_runtime_dir());
  // Nine characters of "instance-", sixteen more and five of ".sock" make 30, however long the
  // data folder's path is. A socket address has room for a short path only, so the folder's own
  // path could not be used in the name.
  EXPECT_EQ(socket.filename().string().size(), std::string("instance-0123456789abcdef.sock").size()) << socket;
  // A trailing slash, dots within the path and a symbolic link must all end at the one name;
  // otherwise two instances on the same data folder would not find each other.
  for (const fs::path& spelling : {data / "", dir_.path() / "home" / "." / ".local" / ".." / ".local" / "share" / "Quarn Sync",
                                   dir_.path() / "link"}) {
    EXPECT_EQ(single_instance_socket_path(spelling), socket) << spelling;
  }
  // The last of these folders does not exist. It still gets a path, and one of its own.
  for (const fs::path& different : {other, data.parent_path(), dir_.path() / "not made yet"}) {
    EXPECT_NE(single_instance_socket_path(different), socket) << different;
  }

  // Hosts of two data folders listen side by side, each taking its own hand-overs.
  Received other_received;
  SingleInstanceHost host({.socket_path = socket});
  // The recorders are declared before the hosts that call them, so each host is gone before its
  // recorder is.
  SingleInstanceHost other_host({.socket_path = single_instance_socket_path(other)});
  host.listen(received_.handler());
  other_host.listen(other_received.handler());
  // Sent by way of the symbolic link, while the host was given the path made from the real folder:
  // both sides reach the same socket on their own.
  EXPECT_TRUE(hand_over_to_running_instance({"mine"}, kPatience, single_instance_socket_path(dir_.path() / "link")));
  EXPECT_TRUE(hand_over_to_running_instance({"theirs"}, kPatience, single_instance_socket_path(other)));
  EXPECT_EQ(received_.lists(), (std::vector<std::vector<std::string>>{{"mine"}}));
  EXPECT_EQ(other_received.lists(), (std::vector<std::vector<std::string>>{{"theirs"}}));
}

TEST_F(SingleInstanceTest, WithoutAListeningInstanceNothingIsHandedOver) {
  const fs::path folder = user_runtime_dir();
  leave_stale_socket(folder / "stale.sock");
  std::ofstream(folder / "plain.txt") << "not a socket";
  // The kernel completes connections to a listening socket by itself, up to its backlog. The
  // sender therefore connects and sends, and then waits for an answer that nobody gives.
  UniqueFd silent = listen_unix_socket(folder / "silent.sock");  // takes connections, never answers
  using Failure = HandOverResult::Failure;
  struct Case {
    std::string name;
    fs::path path;
    std::chrono::milliseconds timeout;
    Failure failure;
    std::string detail;  // empty: the system's text, not compared
  };
  // The kind of failure depends on how far the sender got: no_instance when no connection could be
  // made, not_taken when a peer was there but did not accept. Only the silent listener uses up its
  // timeout, so it gets 50 ms instead of the long patience.
  const std::vector<Case> cases = {
      {"no socket file", folder / "instance.sock", kPatience, Failure::no_instance, (folder / "instance.sock").string()},
      {"a stale socket file", folder / "stale.sock", kPatience, Failure::no_instance, (folder / "stale.sock").string()},
      {"a file that is not a socket", folder / "plain.txt", kPatience, Failure::no_instance,
       (folder / "plain.txt").string()},
      {"a folder that does not exist", dir_.path() / "missing" / "instance.sock", kPatience, Failure::no_instance,
       (dir_.path() / "missing" / "instance.sock").string()},
      {"a listener that never answers", folder / "silent.sock", 50ms, Failure::not_taken, "the peer was too slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandOverResult result = hand_over_to_running_instance({"--open-file", "/x"}, c.timeout, c.path);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.detail, c.detail);
  }
  EXPECT_FALSE(hand_over_to_running_instance({"-x"}, kPatience));
}

TEST_F(SingleInstanceTest, ARuntimeFolderOthersMayEnterIsNeverUsed) {
  const fs::path folder = user_runtime_dir();
  ::chmod(folder.c_str(), 0755);
  SingleInstanceHost host;
  try {
    host.listen(received_.handler());
    ADD_FAILURE() << "listened in a folder others may enter";
  } catch (const std::system_error& error) {
    // EPERM sets this refusal apart from that of a path already served by another host, which is
    // EADDRINUSE.
    EXPECT_EQ(error.code().value(), EPERM) << error.what();
  }
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));
  EXPECT_FALSE(hand_over_to_running_instance({"-x"}, kPatience));
  ::chmod(folder.c_str(), 0700);
}

TEST_F(SingleInstanceTest, ArgumentsThatCannotBeSentAreAClearError) {
  SingleInstanceHost host;
  host.listen(received_.handler());
  // A NUL inside an argument would arrive as two arguments, "a" and "b". The other two cases pass
  // the limit only through the NULs added on the wire: the first by one byte, the second because
  // each half gets a NUL of its own.
  const std::vector<std::vector<std::string>> cases = {
      {std::string("a\0b", 3)},
      {std::string(kMaxHandOverBytes, 'x')},
      {std::string(kMaxHandOverBytes / 2, 'x'), std::string(kMaxHandOverBytes / 2, 'y')},
  };
  for (const auto& arguments : cases) {
    EXPECT_THROW(hand_over_to_running_instance(arguments, kPatience), std::invalid_argument);
  }
  // The arguments are refused on the sender's side, so the listening host never hears of them.
  EXPECT_TRUE(received_.lists().empty());
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndALiveOneIsLeftAlone) {
  const fs::path path = single_instance_socket_path();
  leave_stale_socket(path);
  SingleInstanceHost first;
  // The leftover file would make bind() fail with EADDRINUSE, so listening here depends on the
  // host finding it dead and removing it first.
  first.listen(received_.handler());
  EXPECT_TRUE(hand_over_to_running_instance({"one"}, kPatience));
  const ino_t live = inode_of(path);

  // A second host finds the first one answering: refused, and the first keeps its socket.
  Received second_received;
  SingleInstanceHost second;
  try {
    second.listen(second_received.handler());
    ADD_FAILURE() << "a second host took over a live socket";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE) << error.what();
  }
  EXPECT_FALSE(second.is_listening());
  // The same inode shows that the socket file was left in place, not removed and bound again,
  // which would have cut the first host off from new peers.
  EXPECT_EQ(inode_of(path), live);
  EXPECT_TRUE(hand_over_to_running_instance({"two"}, kPatience));
  EXPECT_EQ(received_.lists(), (std::vector<std::vector<std::string>>{{"one"}, {"two"}}));
  EXPECT_TRUE(second_received.lists().empty());

  // Something other than a socket at the path is never removed.
  first.stop();
  // Stopping the first host has removed its socket, so this creates an ordinary file at the path.
  std::ofstream(path) << "keep";
  EXPECT_THROW(second.listen(second_received.handler()), std::system_error);
  EXPECT_EQ(test_support::read_file(path), "keep");
}

TEST_F(SingleInstanceTest, ALiveListenerOfAnotherKindIsNotReplaced) {
  const fs::path path = single_instance_socket_path();
  // This listener knows nothing of the hand-over and never answers. Accepting a connection is
  // enough to count as alive, so the host must not take the path from it.
  const UniqueFd other = listen_unix_socket(path);
  const ino_t before = inode_of(path);
  SingleInstanceHost host;
  EXPECT_THROW(host.listen(received_.handler()), std::system_error);
  EXPECT_EQ(inode_of(path), before);
  EXPECT_NO_THROW(connect_unix_socket(path, kPatience));
}

TEST_F(SingleInstanceTest, HostsStartingTogetherOverAStaleSocketLeaveExactlyOneListening) {
  leave_stale_socket(single_instance_socket_path());
  constexpr int kHosts = 6;
  std::vector<std::unique_ptr<SingleInstanceHost>> hosts;
  // Built at its full size at once: a mutex cannot be moved, so neither can a Received, and the
  // handlers hold pointers to these elements.
  std::vector<Received> received(kHosts);
  for (int i = 0; i < kHosts; ++i) hosts.push_back(std::make_unique<SingleInstanceHost>());
  std::atomic<int> ready{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < kHosts; ++i) {
    starters.emplace_back([&, i] {
      // Each thread counts itself in and then spins until all six are there, so that the calls to
      // listen() come as close together as possible. Without this the first host could be done
      // before the last thread starts, and the race would not be tried.
      ready.fetch_add(1);
      while (ready.load() < kHosts) std::this_thread::yield();
      try {
        // Each thread uses only its own host and recorder, so the two vectors need no lock.
        hosts[i]->listen(received[i].handler());
      } catch (const std::system_error&) {
        // another host won
      }
    });
  }
  for (auto& starter : starters) starter.join();
  int listening = 0;
  for (const auto& host : hosts) listening += host->is_listening() ? 1 : 0;
  // Checking a stale file and replacing it are separate steps. If two hosts interleaved them, one
  // could remove the socket the other had just bound, and both would believe they listen.
  EXPECT_EQ(listening, 1);
  EXPECT_TRUE(hand_over_to_running_instance({"winner"}, kPatience));
  // Counted over all hosts, so a delivery to one that lost would show as well.
  std::size_t delivered = 0;
  for (int i = 0; i < kHosts; ++i) {
    if (hosts[i]->is_listening()) {
      EXPECT_EQ(received[i].lists(), (std::vector<std::vector<std::string>>{{"winner"}}));
    }
    delivered += received[i].lists().size();
  }
  EXPECT_EQ(delivered, 1u);
}

TEST_F(SingleInstanceTest, MessagesTheHostCannotTakeAreClosedWithoutAnswerNorHandler) {
  Reports reports;
  // The short read timeout matters because the peer in these cases keeps its connection open: the
  // host gives up on an unfinished message after 100 ms. The limit of 16 applies to the body,
  // without the four bytes of length.
  SingleInstanceHost host({.read_timeout = 100ms, .max_message_bytes = 16, .report = reports.report()});
  host.listen(received_.handler());
  struct Case {
    std::string name;
    std::string bytes;
    std::string warning;  // empty: told at DEBUG only (a peer that ends before its message)
  };
  // The length alone is enough for a refusal: 0xffffffff is 4294967295, far over 16, and is turned
  // down though no body follows. The cut body promises 10 bytes and sends 3. In the last case the
  // length of 5 is right, but "cd" has no NUL after it.
  const std::vector<Case> cases = {
      {"nothing at all", "", ""},
      {"half a length", std::string("\0\0", 2), ""},
      {"a length over the limit", frame_body(std::string(17, 'x')),
       "Refused a command line of 17 bytes from another instance; the limit is 16"},
      {"a length over the limit, body unsent", frame_body("", 0xffffffffu),
       "Refused a command line of 4294967295 bytes from another instance; the limit is 16"},
      {"a body cut short", frame_body("abc", 10), "Refused an incomplete command line from another instance: "},
      {"a body without its last NUL", frame_body(std::string("ab\0cd", 5)),
       "Refused a malformed command line from another instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reports pile up over the whole loop, so each case compares against the counts from
    // before its own message.
    const std::size_t warned = reports.at(HostReport::Level::warning).size();
    const std::size_t debugged = reports.at(HostReport::Level::debug).size();
    // The host reports before it closes the connection, so the report is there once the answer is.
    EXPECT_EQ(exchange_raw(host.socket_path(), c.bytes), "");
    const std::vector<std::string> warnings = reports.at(HostReport::Level::warning);
    if (c.warning.empty()) {
      EXPECT_EQ(warnings.size(), warned);
      ASSERT_EQ(reports.at(HostReport::Level::debug).size(), debugged + 1);
      // rfind() with position 0 matches only at the start, which makes it a test for a prefix.
      // What follows the prefix, the reason, is left out of the comparison.
      EXPECT_EQ(reports.at(HostReport::Level::debug).back().rfind("A connection to " + host.socket_path().string() +
                                                                      " ended before its message: ",
                                                                  0),
                0u);
    } else {
      // An assertion that ends the test, because back() on an empty list would be undefined.
      ASSERT_EQ(warnings.size(), warned + 1);
      EXPECT_EQ(warnings.back().rfind(c.warning, 0), 0u) << warnings.back();
    }
  }
  EXPECT_TRUE(received_.lists().empty());
  EXPECT_TRUE(reports.at(HostReport::Level::info).empty());
  // The host goes on serving, up to its limit exactly; only the number of arguments is told.
  EXPECT_EQ(exchange_raw(host.socket_path(), frame({"0123456789abcde"})), std::string(1, kHandOverAccepted));
  // Fifteen characters and their NUL make 16 bytes, exactly the limit. The earlier refusals have
  // left nothing behind in the list.
  EXPECT_EQ(received_.lists(), (std::vector<std::vector<std::string>>{{"0123456789abcde"}}));
  EXPECT_EQ(reports.at(HostReport::Level::info),
            std::vector<std::string>{"Took over a command line of 1 arguments from another instance"});
  // The result tells a stop that ended the listening from one that found nothing to end.
  EXPECT_EQ(host.stop(), HostStop::stopped);
  EXPECT_EQ(host.stop(), HostStop::not_listening);
}

TEST_F(SingleInstanceTest, AFailingHandlerGivesNoAnswerAndTheHostGoesOn) {
  std::atomic<int> calls{0};
  Reports reports;
  SingleInstanceHost host({.report = reports.report()});
  host.listen([&](std::vector<std::string> arguments) {
    // Atomic, since the count is raised in the handler and read by the test's own thread.
    calls.fetch_add(1);
    if (arguments.size() == 1 && arguments[0] == "fail") throw std::runtime_error("cannot show the window");
  });
  const HandOverResult failed = hand_over_to_running_instance({"fail"}, kPatience);
  // The sender is not told that the handler failed. It sees a connection closed without an answer,
  // the same as for a message the host refused.
  EXPECT_EQ(failed.failure, HandOverResult::Failure::not_taken);
  EXPECT_EQ(failed.detail, "the peer closed the connection");
  EXPECT_TRUE(hand_over_to_running_instance({"fine"}, kPatience));
  EXPECT_EQ(calls.load(), 2);
  // Exactly one entry: the exception's text goes into the report, and the good hand-over after it
  // adds none.
  EXPECT_EQ(reports.at(HostReport::Level::error),
            std::vector<std::string>{"Handling the command line of another instance failed: cannot show the window"});
}

TEST_F(SingleInstanceTest, StopRemovesTheSocketOnlyWhileItIsTheHostsOwn) {
  const fs::path path = single_instance_socket_path();
  {
    SingleInstanceHost host;
    host.listen(received_.handler());
    EXPECT_TRUE(fs::exists(path));
    host.stop();
    EXPECT_FALSE(host.is_listening());
    EXPECT_FALSE(fs::exists(path));
    // With the socket file gone the sender fails at once, without waiting out its patience.
    EXPECT_FALSE(hand_over_to_running_instance({"late"}, kPatience));
    host.stop();  // a second stop does nothing

    // A stopped host listens again; going away stops it.
    host.listen(received_.handler());
    EXPECT_TRUE(hand_over_to_running_instance({"again"}, kPatience));
  }
  EXPECT_FALSE(fs::exists(path));
  // "late" is missing from the list: a command line sent between two periods of listening is not
  // kept for the next one.
  EXPECT_EQ(received_.lists(), (std::vector<std::vector<std::string>>{{"again"}}));

  // The file was taken away and another host listens there now: the first one leaves it.
  SingleInstanceHost first;
  first.listen(received_.handler());
  // The first host still holds its listening socket, but no path leads to it any more, so the
  // second host finds the path free.
  fs::remove(path);
  Received later;
  SingleInstanceHost second;
  second.listen(later.handler());
  // Removing the file by name alone would take away the second host's socket. The host has to
  // notice that the file at its path is no longer the one it made.
  first.stop();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(hand_over_to_running_instance({"second"}, kPatience));
  EXPECT_EQ(later.lists(), (std::vector<std::vector<std::string>>{{"second"}}));
}

TEST_F(SingleInstanceTest, AConnectionOfAnotherUserIsClosedUnread) {
  // The host serves user id euid + 1 only: this process's own connection counts as another user's.
  SingleInstanceHost host({.allowed_uid = ::geteuid() + 1});
  host.listen(received_.handler());
  EXPECT_FALSE(hand_over_to_running_instance({"--open-file", "/x"}, kPatience));
  // The frame is well formed and within the limit, so the user id is the only ground for closing
  // the connection without an answer.
  EXPECT_EQ(exchange_raw(host.socket_path(), frame({"raw"})), "");
  EXPECT_TRUE(received_.lists().empty());
}

TEST_F(SingleInstanceTest, AProcessOfAnotherUserIsRefusedWhateverTheFileModes) {
  // Changing to another user id takes root's rights. The test before this one covers the check for
  // everybody else by shifting the allowed id instead.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start a peer of another user";
  constexpr uid_t kOtherUser = 65534;
  SingleInstanceHost host;
  host.listen(received_.handler());
  // Open the way to the socket for everybody, so that only the peer check stands in the way.
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(host.socket_path().parent_path().c_str(), 0711);
  ::chmod(host.socket_path().c_str(), 0666);
  // Made before the fork, so that the child only has to send it.
  const std::string message = frame({"--open-file", "/etc/shadow"});
  // The child gets a copy of the calling thread alone; the host's thread goes on in the parent and
  // serves the connection. The child leaves through _exit() so that it runs none of the parent's
  // destructors or exit handlers, which could remove the socket and the folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a host that neither answers nor hangs up ends the child
    // The groups go first: once the user id is given up, the process may no longer change them.
    // Real, effective and saved ids are all set, so that nothing of root remains.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, host.socket_path().c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    // The host may close the connection as soon as it sees who is calling, and the resulting
    // SIGPIPE would end the child before it could report.
    [[maybe_unused]] const auto sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char byte;
    // Only a received byte counts as an answer. An orderly close gives 0 and a reset gives -1, and
    // both mean that the host refused.
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    ::_exit(got > 0 ? 1 : 0);  // 0: closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by its alarm did not exit normally and is caught here.
  ASSERT_TRUE(WIFEXITED(status));
  // The other codes tell what went wrong: 1 for an answer received, 2 for a user change that
  // failed, 3 for no connection. The last two would mean that the peer check was never reached.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(host.socket_path().parent_path().c_str(), 0700);
  EXPECT_TRUE(received_.lists().empty());
  // With the folder closed to others again, the host's own user is served as before: the refusal
  // did not end the listening.
  EXPECT_TRUE(hand_over_to_running_instance({"mine"}, kPatience));
  EXPECT_EQ(received_.lists(), (std::vector<std::vector<std::string>>{{"mine"}}));
}

}  // namespace
}  // namespace quarn::os
