// Entry point of every test executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The per-user folders of this test process: the program's data, settings and caches go below a
// folder of its own instead of the account's home, so that tests neither touch the user's files nor
// see each other's when ctest runs them side by side. Removed when the process that made it ends
// (a forked child that exits leaves it alone).
class PrivateUserFolders {
 public:
  PrivateUserFolders() : owner_(::getpid()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-test-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const std::filesystem::path folder = path_ / name;
      std::filesystem::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
  }
  ~PrivateUserFolders() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateUserFolders(const PrivateUserFolders&) = delete;
  PrivateUserFolders& operator=(const PrivateUserFolders&) = delete;

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  // The tests talk to loopback services and fake proxies of their own; a proxy named by the
  // machine's environment must not come between them. Tests that need these variables set them.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  static const PrivateUserFolders user_folders;
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check, once, while every thread the tests left (a web engine's, Qt's) is at rest: the
  // check at exit would stop the threads while the static destructors end them, and the leak
  // checker's own tracer then dies on a stack that went away.
  __lsan_do_leak_check();
#endif
  return result;
}
