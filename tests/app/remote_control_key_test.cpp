// Where the control key may come from (the environment, or a 0600 file of this user, never a link),
// and the challenge that proves a client holds it.
#include "app/remote_control_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Loads a control key from the environment and from files of many kinds, then checks the challenge
// and the response computed from such a key. The environment is read before the file, so each load
// test sets or clears the variable through a scoped object first. The key here has 20 bytes, above
// the minimum of 16, so where a file holding it is refused, the length is not the reason.
constexpr const char* kKey = "0123456789abcdef-key";

TEST(RemoteControlKey, TheKeyFileMustBeThisUsersOwnPrivateRegularFile) {
  // A key left in the environment of the test run would be returned for every row, whatever its
  // file is like.
  const test_support::ScopedEnvironmentVariable no_variable(std::string(kRemoteControlKeyVariable), std::nullopt);
  test_support::TempDir folder;
  struct Case {
    const char* what;
    // A function, so each path is made in the loop, just before it is loaded.
    std::function<fs::path()> make;
    std::optional<std::string> expected;
  };
  // The text is written before the permissions are set, because a 0400 file could not be opened
  // for writing. The unnamed stream closes at the end of its statement, so the text is on disk by
  // then.
  const auto file = [&](const char* name, const std::string& text, fs::perms perms) {
    const fs::path path = folder / name;
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path;
  };
  const Case cases[] = {
      {"0600 with a line end", [&] { return file("good", std::string(kKey) + "\n", fs::perms::owner_read | fs::perms::owner_write); }, kKey},
      {"0400", [&] { return file("read-only", kKey, fs::perms::owner_read); }, kKey},
      {"readable by the group", [&] { return file("group", kKey, fs::perms::owner_read | fs::perms::group_read); }, std::nullopt},
      {"readable by all", [&] { return file("all", kKey, fs::perms::owner_read | fs::perms::others_read); }, std::nullopt},
      {"too short", [&] { return file("short", "short key", fs::perms::owner_read); }, std::nullopt},
      {"a link to a good file",
       [&] {
         // The target would be accepted by itself, which leaves the link as the only ground for
         // the refusal.
         const fs::path target = file("target", kKey, fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(target, folder / "link");
         return folder / "link";
       },
       std::nullopt},
      {"a folder", [&] { fs::create_directory(folder / "dir"); return folder / "dir"; }, std::nullopt},
      {"missing", [&] { return folder / "missing"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    test_support::LogCapture log;
    EXPECT_EQ(RemoteControlKey::load(c.make().string()), c.expected) << c.what;
    EXPECT_FALSE(log.contains(kKey)) << "the key is never logged";
  }
}

TEST(RemoteControlKey, TheEnvironmentComesFirstAndAShortKeyThereIsRefusedToo) {
  test_support::TempDir folder;
  const fs::path path = folder / "key";
  std::ofstream(path) << "the key in the file, long enough";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  {
    // Variable and file both hold a key of valid length, but different ones, so the result tells
    // which was read.
    const test_support::ScopedEnvironmentVariable variable(std::string(kRemoteControlKeyVariable), kKey);
    EXPECT_EQ(RemoteControlKey::load(path.string()), kKey);
  }
  {
    // The file still holds a good key: a refused variable ends the load, with no fall back to the
    // file.
    const test_support::ScopedEnvironmentVariable variable(std::string(kRemoteControlKeyVariable), "tiny");
    test_support::LogCapture log;
    EXPECT_EQ(RemoteControlKey::load(path.string()), std::nullopt);
    EXPECT_TRUE(log.contains("is shorter than 16 bytes"));
  }
  const test_support::ScopedEnvironmentVariable unset(std::string(kRemoteControlKeyVariable), std::nullopt);
  EXPECT_EQ(RemoteControlKey::load(path.string()), "the key in the file, long enough");
}

TEST(RemoteControlKey, TheResponseIsTheHmacSha256OfTheChallengeUnderTheKey) {
  // RFC 4231, test case 2.
  EXPECT_EQ(RemoteControlKey::response("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string challenge = RemoteControlKey::new_challenge();
  EXPECT_EQ(challenge.size(), 64u);
  EXPECT_NE(challenge, RemoteControlKey::new_challenge());
  const std::string right = RemoteControlKey::response(kKey, challenge);
  std::string flipped_last = right;
  // A '0' becomes '1' and any other digit becomes '0', so the last digit differs for certain while
  // the length stays 64.
  flipped_last.back() = flipped_last.back() == '0' ? '1' : '0';
  struct Case {
    std::string response;
    bool matches;
  };
  const Case cases[] = {{right, true},
                        {flipped_last, false},
                        {right.substr(0, 63), false},
                        {right + "0", false},
                        {"", false},
                        {RemoteControlKey::response("another key of some length", challenge), false}};
  for (const Case& c : cases) EXPECT_EQ(RemoteControlKey::response_matches(kKey, challenge, c.response), c.matches) << c.response;
}

}  // namespace
}  // namespace quarn
