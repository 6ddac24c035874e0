// For tests: runs a block with the effective ids of an ordinary user, so that file permissions
// apply when the tests run as root (the ids are the process's, so no other thread may rely on
// root's rights meanwhile). Does nothing for a test run by an ordinary user.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace quarn::test_support {

class AsOrdinaryUser {
 public:
  explicit AsOrdinaryUser(uid_t uid) : was_root_(::geteuid() == 0) {
    if (was_root_) {
      [[maybe_unused]] int ignored = ::setegid(uid);
      ignored = ::seteuid(uid);
    }
  }
  ~AsOrdinaryUser() {
    if (was_root_) {
      [[maybe_unused]] int ignored = ::seteuid(0);
      ignored = ::setegid(0);
    }
  }
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

 private:
  bool was_root_;
};

}  // namespace quarn::test_support
