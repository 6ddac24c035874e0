// The loopback service's listener under abuse, over real TLS: heads and bodies that stall are cut
// off, idle kept-alive connections close while long polls that wait for their answer stay, the
// connection cap makes room from idle connections, oversized heads and bodies are refused before
// they are read, and malformed requests hear 400.
#include "raw_connection.h"
#include "service_fixture.h"
#include "support/thread_test_utils.h"

namespace quarn::local_service::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::testing::wait_until;

class ListenerTest : public LongPollTest {
 protected:
  void SetUp() override {}  // each test starts the service with the limits it needs

  std::unique_ptr<RawTlsConnection> connect() {
    return std::make_unique<RawTlsConnection>(service->port(), service->ca_certificate_pem());
  }

  static std::string head(const std::string& method, const std::string& path, const std::string& fields = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
  }
  std::string bearer() const { return "Authorization: Bearer " + tokens.access_token + "\r\n"; }
  static std::string length(std::uint64_t bytes) { return "Content-Length: " + std::to_string(bytes) + "\r\n"; }
};

LocalServiceOptions tight_options() {
  auto options = quick_options();
  options.limits.header_timeout = 500ms;
  options.limits.body_timeout = 1000ms;
  options.limits.idle_timeout = 500ms;
  return options;
}

TEST_F(ListenerTest, StalledHeadsAndBodiesAreCutOffWhileSlowProgressIsNot) {
  start_service(tight_options());

  // A head that trickles in a byte at a time never completes: it is cut off all the same.
  auto trickle = connect();
  ASSERT_TRUE(trickle->send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  const auto started = Clock::now();
  while (!trickle->closed() && Clock::now() - started < 30s) {
    trickle->send("a");
    trickle->wait_closed(50ms);
  }
  EXPECT_TRUE(trickle->closed()) << "a head arriving a byte at a time is never dropped";

  // A body that stops coming.
  auto stalled = connect();
  ASSERT_TRUE(stalled->send(head("POST", "/2.0/folders", bearer() + length(100)) + "{\"name\":"));
  EXPECT_TRUE(stalled->wait_closed(30s)) << "a body that stopped holds its connection";
  EXPECT_GE(service->counters().timed_out_connections, 2u);

  // A body that keeps coming, however slowly, is taken whole.
  const std::string body = json{{"name", "Slowly"}, {"parent", {{"id", "0"}}}}.dump();
  auto slow = connect();
  ASSERT_TRUE(slow->send(head("POST", "/2.0/folders", bearer() + length(body.size()))));
  for (std::size_t at = 0; at < body.size(); at += body.size() / 8 + 1) {
    std::this_thread::sleep_for(100ms);  // the pace of a slow client, well inside the body timeout
    ASSERT_TRUE(slow->send(std::string_view(body).substr(at, body.size() / 8 + 1)));
  }
  EXPECT_TRUE(slow->read_until("HTTP/1.1 201", 30s)) << slow->received();
}

TEST_F(ListenerTest, IdleConnectionsCloseWhileLongPollsWaitForTheirAnswer) {
  auto options = tight_options();
  options.reconnect_after = 2s;  // four idle timeouts
  start_service(options);

  auto idle = connect();
  ASSERT_TRUE(idle->send(head("GET", "/ping")));
  ASSERT_TRUE(idle->read_until("OK", 30s)) << idle->received();
  EXPECT_TRUE(idle->wait_closed(30s)) << "a kept-alive connection without requests stays open";

  const auto started = Clock::now();
  auto poll = start_poll(poll_url("subscribe", now_position()), 60s);
  EXPECT_EQ(message_of(poll.get()), "reconnect") << "the poll's connection was closed while it waited";
  EXPECT_GE(Clock::now() - started, 2s);
}

TEST_F(ListenerTest, TheConnectionCapMakesRoomFromTheLongestIdleConnection) {
  auto options = quick_options();
  options.limits.max_connections = 3;
  start_service(options);

  std::vector<std::unique_ptr<RawTlsConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect());
    ASSERT_TRUE(idle.back()->send(head("GET", "/ping")));
    ASSERT_TRUE(idle.back()->read_until("OK", 30s)) << i;
  }
  EXPECT_EQ(get("users/me").status, 200) << "idle connections shut a new client out";
  EXPECT_TRUE(idle[0]->wait_closed(30s)) << "the longest idle connection made room";
  EXPECT_FALSE(idle[2]->closed());
  auto counters = service->counters();
  EXPECT_EQ(counters.evicted_connections, 1u);
  EXPECT_EQ(counters.refused_connections, 0u);
}

TEST_F(ListenerTest, AtTheCapWithEveryConnectionBusyANewOneIsTurnedAway) {
  auto options = quick_options();
  options.limits.max_connections = 2;
  options.reconnect_after = 60s;
  start_service(options);

  // The polls are the only connections: the fixture's client hangs up first, and each poll is
  // waiting before the next one connects (a connection still in its handshake may make room).
  const std::string url = poll_url("subscribe", now_position());
  client->reset_connection();
  ASSERT_TRUE(wait_until([&] { return service->counters().open_connections == 0; }, 30s, 10ms));
  auto first = start_poll(url, 60s);
  ASSERT_TRUE(wait_for_waiting(1));
  auto second = start_poll(url, 60s);
  ASSERT_TRUE(wait_for_waiting(2));

  HttpsClient another(service->ca_certificate_pem());
  another.set_bearer(tokens.access_token);
  auto refused = another.request("GET", api("users/me"), "", {}, 10s);
  EXPECT_EQ(refused.status, 0) << "served beyond the cap";
  EXPECT_GE(service->counters().refused_connections, 1u);

  service->create_folder(alice, kRootId, "wakes both polls");
  EXPECT_EQ(message_of(first.get()), "new_change");
  EXPECT_EQ(message_of(second.get()), "new_change");
  // An answered poll's connection idles, or ends as its client hangs up: either makes room, once
  // the service has seen it.
  EXPECT_TRUE(wait_until([&] { return another.request("GET", api("users/me")).status == 200; }, 30s, 10ms))
      << "no room again once the polls are answered";
}

TEST_F(ListenerTest, OversizedHeadsHear431AndMalformedRequests400) {
  start_service(quick_options());
  struct Case {
    const char* what;
    std::string request;
    const char* answer;
  };
  const Case cases[] = {
      {"a header value of 64 KiB", head("GET", "/ping", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"),
       "HTTP/1.1 431"},
      {"a head of 70 KB in small fields", head("GET", "/ping", [] {
         std::string fields;
         for (int i = 0; i < 70; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
         return fields;
       }()),
       "HTTP/1.1 431"},
      {"no request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"no version", "GET /ping HTTP/x.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"a field without a colon", "GET /ping HTTP/1.1\r\nHost h\r\n\r\n", "HTTP/1.1 400"},
      {"a length that is no number", head("POST", "/oauth2/token", "Content-Length: ten\r\n"), "HTTP/1.1 400"},
      {"a broken chunk", head("POST", "/oauth2/token", "Transfer-Encoding: chunked\r\n") + "zz\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    connection->send(c.request);
    EXPECT_TRUE(connection->read_until(c.answer, 30s)) << c.what << ": " << connection->received().substr(0, 200);
    EXPECT_TRUE(connection->wait_closed(30s)) << c.what;
  }
  EXPECT_EQ(get("users/me").status, 200);
}

TEST_F(ListenerTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  auto options = quick_options();
  options.max_request_body = 1 << 20;
  start_service(options);
  service->state().accounts().set_user_limits(alice, std::nullopt, 1 << 20);
  const std::uint64_t gib = 1ull << 30;
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
  struct Case {
    const char* what;
    std::string head;
    const char* answer;
  };
  const Case cases[] = {
      {"a body where none is taken", head("GET", "/ping", length(gib)), "HTTP/1.1 413"},
      {"a body for an unknown path", head("POST", "/nowhere", length(gib)), "HTTP/1.1 413"},
      {"a control request without its key", head("POST", "/_control/stream_end", length(gib)), "HTTP/1.1 413"},
      {"an upload without a token", head("POST", "/api/2.0/files/content", multipart + length(gib)), "HTTP/1.1 413"},
      {"a JSON body over the limit", head("POST", "/2.0/folders", bearer() + length(2 << 20)), "HTTP/1.1 413"},
      {"an upload over the user's upload size",
       head("POST", "/api/2.0/files/content", bearer() + multipart + length(8 << 20)), "file_size_limit_exceeded"},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    ASSERT_TRUE(connection->send(c.head)) << c.what;
    EXPECT_TRUE(connection->read_until(c.answer, 30s)) << c.what << " waits for its body: " << connection->received();
    EXPECT_TRUE(connection->wait_closed(30s)) << c.what;
  }

  // A chunked body announces no length: it is refused once it passes the limit.
  auto chunked = connect();
  ASSERT_TRUE(chunked->send(head("POST", "/2.0/folders", bearer() + "Transfer-Encoding: chunked\r\n")));
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  for (int i = 0; i < 64 && !chunked->closed() && chunked->received().empty(); ++i) {
    chunked->send(chunk);
    chunked->read_until("HTTP/1.1 413", 1ms);
  }
  EXPECT_TRUE(chunked->read_until("HTTP/1.1 413", 30s)) << chunked->received();

  EXPECT_EQ(get("users/me").status, 200);
}

}  // namespace
}  // namespace quarn::local_service::testing
