// Entry point of every test executable.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // The tests talk to loopback services and fake proxies of their own; a proxy named by the
  // machine's environment must not come between them. Tests that need these variables set them.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
