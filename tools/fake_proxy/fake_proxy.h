// A fake HTTP proxy for tests: it answers CONNECT on the loopback interface and, once the tunnel
// is open, relays bytes between the client and a target on the local host (the loopback service).
// It can ask for nothing, for Basic credentials, or for the NTLM handshake (negotiate, challenge,
// authenticate), whose NTLMv2 answer it checks against the account it was given; every CONNECT it
// saw is recorded, with the connection that carried it.
//
//   fake_proxy::FakeProxy proxy({.auth = fake_proxy::Auth::NTLM, .domain = "ad", .username = "u",
//                                .password = "pw"});
//   proxy.start();
//   ... request through proxy.url() ...
//   proxy.connects()     // what each CONNECT carried and how it was answered
//   proxy.stop();        // the proxy dies: the listener and every connection close
//
// Threads: one accepting thread and one thread per connection, all ended and joined by stop()
// (or the destructor). connects() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fake_proxy {

enum class Auth { NONE, BASIC, NTLM };

struct FakeProxyOptions {
  Auth auth = Auth::NONE;
  std::string domain;
  std::string username;
  std::string password;
  // The "Proxy-Authenticate" of the first 407; empty: "Basic realm=\"fake\"" for BASIC,
  // "Negotiate" and "NTLM" (two header lines) for NTLM.
  std::vector<std::string> offered;
  // The "Proxy-Authenticate" of the challenge; empty: "NTLM " + the challenge message.
  std::string challenge_override;
};

// One CONNECT as the proxy saw it.
struct ConnectRecord {
  int connection = 0;         // the TCP connection that carried it, numbered from 1
  std::string target;         // "127.0.0.1:8443"
  std::string authorization;  // the scheme of its Proxy-Authorization ("NTLM", "Basic"), "" for none
  std::string ntlm_message;   // "negotiate" or "authenticate" for an NTLM message, else ""
  std::string ntlm_account;   // the account an authenticate message names: "domain\\user"
  int status = 0;             // the status the proxy answered
};

class FakeProxy {
 public:
  explicit FakeProxy(FakeProxyOptions options = {});
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  // Listens on an ephemeral port of 127.0.0.1.
  void start();
  // Closes the listener and every connection, and joins every thread. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<ConnectRecord> connects() const;
  // The number of TCP connections accepted so far.
  int connection_count() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd, int connection);
  void relay(int client, int target);

  FakeProxyOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards records_, open_fds_, workers_
  std::vector<ConnectRecord> records_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace fake_proxy
