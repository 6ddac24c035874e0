// A private D-Bus daemon of the test's own (the session bus's policy), ended with the object: in place
// of the system bus or the session bus, so a test's fake services meet no one else's.
#pragma once

#include <chrono>
#include <string>

#include "support/run_program.h"

namespace quarn::test_support {

class PrivateBus {
 public:
  PrivateBus() : daemon_("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}) {
    if (daemon_.wait_for_output("\n", std::chrono::seconds(20))) {
      address_ = daemon_.out().substr(0, daemon_.out().find('\n'));
    }
  }
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  RunningProgram daemon_;
  std::string address_;
};

}  // namespace quarn::test_support
