// The per-user listening socket on the real file system, the peer's credentials, and the splitting
// of received bytes into bounded lines.
#include "os/unix_stream_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace quarn::os {
namespace {

namespace fs = std::filesystem;

TEST(UnixStreamSocketTest, TheSocketIsPrivateAndItsPeerIsKnown) {
  // The folder is set to 0700 before listening, since a folder that others may enter is refused
  // with EPERM, as the next test shows.
  quarn::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const fs::path path = dir.path() / "s.sock";
  {
    // The returned descriptor is a temporary, closed at the end of this statement. Closing a Unix
    // socket does not remove its file, so the second call finds the path occupied by a socket
    // nobody serves and has to replace it.
    std::ignore = listen_unix_socket(path);  // a stale socket of an earlier run
  }
  const UniqueFd listener = listen_unix_socket(path);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const UniqueFd client = connect_unix_socket(path);
  UniqueFd accepted;
  // A failed accept gives -1, which leaves the descriptor empty, so the loop tries again, up to
  // 1000 times without sleeping. The bound turns a connection that never arrives into a failed
  // assertion, not a hang.
  for (int i = 0; i < 1000 && !accepted; ++i) accepted = UniqueFd(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  // Both ends belong to this process, so the peer must be its own effective user.
  EXPECT_EQ(peer_uid(accepted.get()), ::geteuid());
  EXPECT_EQ(peer_uid(-1), std::nullopt);
}

TEST(UnixStreamSocketTest, UnsafePlacesAreRefusedAndWhatIsThereIsKept) {
  quarn::testing::TempDir dir;
  struct Case {
    std::string name;
    fs::path socket;
    int error;
  };
  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0755);
  fs::create_directory(dir.path() / "private");
  ::chmod((dir.path() / "private").c_str(), 0700);
  std::ofstream(dir.path() / "private" / "file.sock") << "data";
  // The link leads to the 0700 folder, which would do if named directly, so the EPERM expected for
  // this case comes from the link alone.
  fs::create_symlink(dir.path() / "private", dir.path() / "link");
  // On Linux a socket address holds 108 bytes of path, so the name of 120 characters is too long
  // wherever the temporary folder lies.
  const std::vector<Case> cases = {
      {"a folder others may enter", dir.path() / "open" / "s.sock", EPERM},
      {"a regular file at the path", dir.path() / "private" / "file.sock", EEXIST},
      {"a folder reached through a link", dir.path() / "link" / "s.sock", EPERM},
      {"a missing folder", dir.path() / "missing" / "s.sock", ENOENT},
      {"a path too long for a socket", dir.path() / "private" / std::string(120, 'x'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::ignore = listen_unix_socket(c.socket);
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << error.what();
    }
  }
  // The refused call must have neither removed nor truncated the regular file.
  std::ifstream kept(dir.path() / "private" / "file.sock");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "data");
}

TEST(LineSplitterTest, LinesComeOutWholeAndALongOneStopsTheStream) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool overflowed;
  };
  // The limit of 8 counts the bytes before the newline: "12345678" passes, "123456789" overflows
  // even with its newline present, and "1234" followed by "56789" overflows at 9 waiting bytes.
  const std::vector<Case> cases = {
      {"one line", {"abc\n"}, {"abc"}, false},
      {"split across chunks", {"ab", "c\nde", "f\n"}, {"abc", "def"}, false},
      {"empty lines", {"\n\n"}, {"", ""}, false},
      {"an unfinished line waits", {"abc"}, {}, false},
      {"exactly the limit", {"12345678\n"}, {"12345678"}, false},
      {"one over the limit with its end", {"123456789\n"}, {}, true},
      {"one over the limit without its end", {"1234", "56789"}, {}, true},
      {"a good line, then a long one", {"ok\n123456789\nlater\n"}, {"ok"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(8);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      // Lines are drained after each chunk, as a reader of a socket would do. With "ab" nothing
      // comes out; "c\nde" completes "abc" and leaves "de" waiting for "f\n".
      splitter.append(chunk);
      while (auto line = splitter.next_line()) lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(splitter.overflowed(), c.overflowed);
  }
}

}  // namespace
}  // namespace quarn::os
