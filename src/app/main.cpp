// Entry point of quarn-sync.
#include <cstdio>
#include <cstring>

#include "quarn_deployment.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quarn Sync %s\n", quarn::deployment::kVersion);
      return 0;
    }
  }
  std::printf("Quarn Sync %s\n", quarn::deployment::kVersion);
  return 0;
}
