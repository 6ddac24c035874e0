// Opening addresses through a fake xdg-open on PATH (real child processes).
#include "util/web_browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;

// Replaces PATH with one temporary folder, so the opener found there is the script a test writes,
// or none. The folder is declared before the variable because the variable's initial value is read
// from it.
class WebBrowserTest : public ::testing::Test {
 protected:
  WebBrowserTest() : path_("PATH", dir_.path().string()) {}

  void install_opener(int exit_code) {
    const auto script = dir_ / "xdg-open";
    // Prints one line per argument, so an address split at a blank would show as extra lines.
    // Appending keeps the record of earlier calls. The script gets by with shell built-ins, as
    // PATH holds no other tools.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                          << (dir_ / "opened").string() << "'\nexit " << exit_code << "\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string opened() const {
    // Without the file the stream yields nothing and the result is "", which the tests read as
    // "the opener never ran".
    std::ifstream in(dir_ / "opened");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
  ScopedEnvironmentVariable path_;
};

TEST_F(WebBrowserTest, OpensHttpHttpsAndMailtoAddressesAsOneArgument) {
  install_opener(0);
  EXPECT_TRUE(open_url_in_browser("https://quarn.example/help?a=1&b=2 $(id)"));
  EXPECT_TRUE(open_url_in_browser("HTTP://quarn.example/"));
  EXPECT_TRUE(open_url_in_browser("mailto:support@quarn.example"));
  EXPECT_EQ(opened(), "https://quarn.example/help?a=1&b=2 $(id)\nHTTP://quarn.example/\nmailto:support@quarn.example\n");
}

TEST_F(WebBrowserTest, RefusesOptionsAndOtherSchemesWithoutStartingTheOpener) {
  install_opener(0);
  for (const char* url : {"--help", "-x https://quarn.example", "file:///etc/passwd", "javascript:alert(1)",
                          "ftp://quarn.example", "quarn.example/no-scheme", ""}) {
    EXPECT_FALSE(is_openable_url(url)) << url;
    EXPECT_FALSE(open_url_in_browser(url)) << url;
  }
  EXPECT_EQ(opened(), "");
}

TEST_F(WebBrowserTest, TheOpenerGetsNoneOfOurOtherDescriptors) {
  // A descriptor of ours that is not close-on-exec, at a number the opener's shell does not use.
  constexpr int kLeaked = 200;
  ASSERT_EQ(::dup2(STDERR_FILENO, kLeaked), kLeaked);
  // Confirms the premise: dup2 leaves close-on-exec off on the new descriptor, so a plain exec
  // would pass it on.
  ASSERT_EQ(::fcntl(kLeaked, F_GETFD) & FD_CLOEXEC, 0);
  const auto script = dir_ / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << kLeaked << " ]; then echo inherited; else echo alone; fi >> '"
                        << (dir_ / "opened").string() << "'\n";
  ::chmod(script.c_str(), 0755);
  EXPECT_TRUE(open_url_in_browser("https://quarn.example/"));
  ::close(kLeaked);
  EXPECT_EQ(opened(), "alone\n");
}

TEST_F(WebBrowserTest, AFailingOrMissingOpenerIsReported) {
  EXPECT_FALSE(open_url_in_browser("https://quarn.example/"));  // no opener on PATH
  install_opener(4);
  EXPECT_FALSE(open_url_in_browser("https://quarn.example/"));
  // The line shows that the opener did run, so the false above comes from its exit code 4.
  EXPECT_EQ(opened(), "https://quarn.example/\n");
}

}  // namespace
}  // namespace quarn
