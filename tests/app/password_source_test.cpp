// The password of a command-line sign-in: from standard input or a private file, and from the
// command line only with a warning.
#include "app/password_source.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

// Calls read_password with sources built on the spot and checks either the text it returns or that
// it throws PasswordSourceError. file() puts a password file with a chosen mode into the test's
// own temporary folder, and no_input is an empty stream for the cases where standard input is not
// the source.
class PasswordSourceTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& text, mode_t mode) {
    const auto path = dir.path() / name;
    // The stream is a temporary and closes at the end of this statement. The mode is set
    // afterwards, so the umask has no say in it and even a 0400 file can be filled first.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  test_support::TempDir dir;
  std::istringstream no_input;
};

TEST_F(PasswordSourceTest, StandardInputAndPrivateFilesGiveTheirFirstLine) {
  // The carriage return is cut along with the line break, while the blank inside the password
  // stays.
  std::istringstream input("s3cret pass\r\nsecond line\n");
  EXPECT_EQ(read_password({.standard_input = true}, input), "s3cret pass");
  EXPECT_EQ(read_password({.file = file("pw", "from file\nrest", 0600)}, no_input), "from file");
  EXPECT_EQ(read_password({.file = file("pw-ro", "read only", 0400)}, no_input), "read only");
  EXPECT_EQ(read_password({}, no_input), std::nullopt);
}

TEST_F(PasswordSourceTest, FilesOthersCanReadOrLinksAreRefused) {
  EXPECT_THROW(read_password({.file = file("group", "x", 0640)}, no_input), PasswordSourceError);
  EXPECT_THROW(read_password({.file = file("world", "x", 0604)}, no_input), PasswordSourceError);
  // This file would be accepted by itself, so the refusal below is due to the link.
  const auto target = file("target", "x", 0600);
  std::filesystem::create_symlink(target, dir.path() / "link");
  EXPECT_THROW(read_password({.file = dir.path() / "link"}, no_input), PasswordSourceError);
  EXPECT_THROW(read_password({.file = dir.path() / "missing"}, no_input), PasswordSourceError);
  EXPECT_THROW(read_password({.file = dir.path()}, no_input), PasswordSourceError);
  // Nothing opens the other end, so an ordinary blocking open for reading would hang.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(read_password({.file = dir.path() / "fifo"}, no_input), PasswordSourceError);  // and never blocks
  // An empty first line is an error, not an empty password.
  EXPECT_THROW(read_password({.file = file("empty", "\n", 0600)}, no_input), PasswordSourceError);
}

TEST_F(PasswordSourceTest, TheCommandLineFormIsAcceptedWithAWarning) {
  test_support::LogCapture capture;
  EXPECT_EQ(read_password({.command_line = "on-the-line"}, no_input), "on-the-line");
  EXPECT_TRUE(capture.contains("A password given on the command line can be read by every user"));
  // A safer source given as well wins, without the warning.
  capture.clear();
  EXPECT_EQ(read_password({.command_line = "on-the-line", .file = file("pw", "file wins", 0600)}, no_input),
            "file wins");
  // Searches for a shorter text than the check above, so any message mentioning the command line
  // fails.
  EXPECT_FALSE(capture.contains("command line"));
}

}  // namespace
}  // namespace quarn
