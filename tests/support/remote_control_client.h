// A client of the test-harness control server, as the harness talks to it: connects to 127.0.0.1,
// answers the key challenge and calls the operations of "SyncProcess".
//
//   RemoteControlClient client(port);
//   ASSERT_TRUE(client.authenticate(key));
//   nlohmann::json reply = client.call("pause_sync_framework");   // {"id", "result"} or {"id", "error"}
//
// One thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn::test_support {

// A TCP port of 127.0.0.1 held by a listening socket of the test, so that a server cannot take it.
class HeldLoopbackPort {
 public:
  HeldLoopbackPort();  // an ephemeral port; port() is 0 when none could be held
  ~HeldLoopbackPort();
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class RemoteControlClient {
 public:
  // Connects; `connected()` says whether the server was there.
  explicit RemoteControlClient(int port);
  ~RemoteControlClient();
  RemoteControlClient(const RemoteControlClient&) = delete;
  RemoteControlClient& operator=(const RemoteControlClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Reads the challenge and answers it with the HMAC under `key`; whether the server accepted.
  bool authenticate(const std::string& key);
  // The server's answer to the challenge's response (after `authenticate`).
  const nlohmann::json& authentication_answer() const { return authentication_answer_; }
  // Sends one request and reads its answer; none when the connection ended.
  std::optional<nlohmann::json> call(const std::string& operation, nlohmann::json arguments = nlohmann::json::array(),
                                     const std::string& object = "SyncProcess");
  // Sends a raw line and reads one line back.
  std::optional<nlohmann::json> exchange_line(const std::string& line);
  // Whether the server closed the connection (a read finds its end).
  bool closed_by_server();

  // For clients that misbehave: the socket to wait on; the next line the server sends, parsed (none
  // at the end); bytes sent as they are, without an end of line (false once the connection is
  // gone); the lines the server sends until it closes the connection.
  int fd() const { return fd_; }
  std::optional<nlohmann::json> read_message();
  bool send_bytes(const std::string& bytes);
  std::vector<std::string> lines_until_closed();

 private:
  std::optional<std::string> read_line();
  bool send_line(const std::string& line);

  int fd_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  nlohmann::json authentication_answer_;
};

// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool something_listens_on(int port);
// A port no one listens on now (the system's choice, released again).
int free_loopback_port();

}  // namespace quarn::test_support
