// Copy and paste through fake clipboard tools on PATH (real child processes).
#include "util/system_clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "os/clipboard.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;

using test_support::read_file;

// The stream is a temporary, so the script is flushed and closed by the end of the statement,
// before it is made executable or run. Writing to an existing path replaces the earlier script.
void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

class ClipboardTest : public ::testing::Test {
 protected:
  // PATH holds nothing but the temporary folder, so only tools written by the test can be found.
  // WAYLAND_DISPLAY is unset to keep the session of the host from influencing the choice of tool.
  ClipboardTest() : path_("PATH", dir_.path().string()), wayland_("WAYLAND_DISPLAY", std::nullopt) {}

  // A fake xclip that keeps the clipboard in a file and records its arguments.
  void install_fake_xclip(const std::string& extra = "") {
    // The extra text runs first, so "exit 3" ends the script before it records or stores anything.
    // An argument with "-in" saves standard input to clip, and other calls print clip. cat needs
    // its full path because PATH has no system folders.
    const std::string folder = dir_.path().string();
    write_script(dir_ / "xclip", extra + "echo \"$@\" >> '" + folder + "/args'\n" +
                                     "case \"$*\" in *-in*) /bin/cat > '" + folder + "/clip' ;; *) /bin/cat '" + folder +
                                     "/clip' ;; esac\n");
  }

  // Must stay ahead of path_: members are initialised in the order of declaration, and path_ is
  // built from this folder.
  testing::TempDir dir_;
  ScopedEnvironmentVariable path_;
  ScopedEnvironmentVariable wayland_;
};

TEST_F(ClipboardTest, CopyHandsTheTextToTheToolAndPasteReadsItBack) {
  install_fake_xclip();
  // The text is full of shell syntax and has a line break, so it only comes back unchanged if no
  // shell interprets it on the way.
  const std::string link = "https://quarn.example/s/abc?x=1 & rm -rf ~ $(id) `id`\nsecond line";
  clipboard_copy(link);
  EXPECT_EQ(read_file(dir_ / "clip"), link);
  // Compared before the paste, which would append a second line to args. It also shows that the
  // text doesn't travel as an argument.
  EXPECT_EQ(read_file(dir_ / "args"), "-selection clipboard -in\n");
  EXPECT_EQ(clipboard_paste(), link);
}

TEST_F(ClipboardTest, WaylandToolsComeFirstUnderWayland) {
  // xclip is available as well, so the missing clip file proves that the Wayland tool was
  // preferred and not merely the only one there.
  install_fake_xclip();
  const std::string folder = dir_.path().string();
  write_script(dir_ / "wl-copy", "/bin/cat > '" + folder + "/wayland'\n");
  write_script(dir_ / "wl-paste", "/bin/cat '" + folder + "/wayland'\n");
  ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "wayland-0");
  clipboard_copy("via wayland");
  EXPECT_EQ(read_file(dir_ / "wayland"), "via wayland");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "clip"));
  EXPECT_EQ(clipboard_paste(), "via wayland");
}

TEST_F(ClipboardTest, AFailingToolOrNoToolEndsInAClipboardCopyException) {
  // The folder has no tool yet. The message is the type name, the inner text and a closing full
  // stop, hence the two dots at the end; the cause itself stays reachable as the inner exception.
  try {
    clipboard_copy("no tool");
    FAIL() << "copied without a tool";
  } catch (const ClipboardCopyException& error) {
    EXPECT_EQ(std::string(error.what()), "ClipboardCopyException: Thread does not have a clipboard open..");
    ASSERT_TRUE(error.inner_exception());
    try {
      std::rethrow_exception(error.inner_exception());
    } catch (const os::ClipboardError& inner) {
      EXPECT_EQ(inner.winerror(), enum_value(WindowsClipboardErrorCode::ERROR_CLIPBOARD_NOT_OPEN));
    }
  }
  install_fake_xclip("exit 3\n");
  EXPECT_THROW(clipboard_copy("refused"), ClipboardCopyException);
  install_fake_xclip();
  clipboard_copy("closed after the failure");  // the failed copy closed the clipboard again
  EXPECT_EQ(read_file(dir_ / "clip"), "closed after the failure");
}

TEST_F(ClipboardTest, AnotherThreadFindsTheClipboardBusy) {
  install_fake_xclip();
  os::open_clipboard();
  // The start value of -1 would remain if the second open raised nothing.
  std::atomic<int> error_code{-1};
  std::thread other([&] {
    try {
      os::open_clipboard();
    } catch (const os::ClipboardError& error) {
      error_code = error.winerror();
    }
  });
  // The join comes before the close, so the other thread makes its attempt while this one still
  // holds the clipboard.
  other.join();
  EXPECT_EQ(error_code, os::kErrorAccessDenied);
  os::close_clipboard();
  // The clipboard is already closed, and closing it once more is an error.
  EXPECT_THROW(os::close_clipboard(), os::ClipboardError);
  EXPECT_EQ(ClipboardCopyException().what(), std::string("ClipboardCopyException: ."));
}

}  // namespace
}  // namespace quarn
