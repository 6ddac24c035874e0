// For tests: a stand-in Secret Service ("org.freedesktop.secrets") on a bus of the test's own that
// answers what a client asks before it uses the keyring (the session, the default collection and
// whether it is locked: unlocked) and then never answers a call that reads, stores or deletes a
// secret, as a keyring that hangs does. Its calls are answered on GDBus's own worker thread; the
// object ends its connection when it goes. One thread makes and ends the object.
#pragma once

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace quarn::test_support {

class UnansweringSecretService {
 public:
  // Connects to the bus at `bus_address` and takes the service's name; `started()` says whether
  // it did.
  explicit UnansweringSecretService(const std::string& bus_address);
  ~UnansweringSecretService();
  UnansweringSecretService(const UnansweringSecretService&) = delete;
  UnansweringSecretService& operator=(const UnansweringSecretService&) = delete;

  bool started() const { return started_; }

 private:
  GDBusConnection* connection_ = nullptr;
  unsigned filter_id_ = 0;
  bool started_ = false;
};

}  // namespace quarn::test_support
