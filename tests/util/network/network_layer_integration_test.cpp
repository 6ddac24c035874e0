/*
 * Drives NetworkLayer against a loopback TLS service and checks what it adds around a request:
 * backoff per bucket, retries, JSON checks, the access token, logging and timeouts. Most tests
 * plant a FaultRule in the service, send me() or a variant of it, and compare the answer with the
 * service's request log and the backoff state. The fixture and its layer share a fake clock, so
 * waits of up to an hour cost no real time. The default socket timeout belongs to the process, so
 * its tests work in child processes and report each failed step by its own exit code.
 */
#include "util/network/network_layer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <dirent.h>
#include <netinet/in.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conf/configuration.h"
#include "os/socket_timeout.h"
#include "os/unique_fd.h"
#include "quarnsdk_internal/network_controller.h"
#include "support/log_capture.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using local_service::LoggedRequest;
using test_support::FakeBackoffClock;
using test_support::LoopbackServiceTest;

class NetworkLayerTest : public LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    // The same clock object the tests hold, so they can see whether the layer slept.
    options.clock = clock;
    // Fixes the random share of a backoff wait: half of the first failure's 2 s ceiling is 1 s,
    // which lets the tests compare waits exactly.
    options.random = [] { return 0.5; };
    // Built here because the port is known only once the service runs. Just this address and port
    // are listed, so localhost with the same port counts as a foreign host.
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    layer = std::make_unique<NetworkLayer>(options);
  }

  // Keeps the order of the service's log, so index 0 is the first attempt and index 1 its retry.
  std::vector<LoggedRequest> logged(const std::string& path) const {
    std::vector<LoggedRequest> out;
    for (const auto& e : service->requests()) {
      if (e.path == path) out.push_back(e);
    }
    return out;
  }
  // By default the rule answers one request and the next gets the service's normal answer; a times
  // of -1 keeps it in place until the faults are cleared.
  FaultRule fault(const std::string& path, std::optional<unsigned> status, int times = 1) const {
    FaultRule rule;
    rule.method = "GET";
    rule.path = path;
    rule.status = status;
    rule.times = times;
    return rule;
  }
  ExponentialBackoff& backoff() { return layer->backoff_controller().backoff(); }

  std::shared_ptr<FakeBackoffClock> clock = std::make_shared<FakeBackoffClock>();
  std::unique_ptr<NetworkLayer> layer;
};

TEST_F(NetworkLayerTest, ServiceUnavailableWithRetryAfterClosesTheBucket) {
  FaultRule busy = fault("/2.0/users/me", 503);
  busy.headers = {{"Retry-After", "30"}};
  service->add_fault(busy);
  // Without automatic retry the 503 is handed to the caller as an answer, not thrown, but it still
  // counts as a failure for the bucket.
  EXPECT_EQ(layer->request(me()).status, 503);
  EXPECT_GE(backoff().time_until_open(BackoffBudgetIdentifier::USER_INFORMATION), 30);

  NetworkRequest soon = me();
  // 10 s is less than the 30 s the bucket stays closed, so the call is given up at once: no sleep,
  // and the service's log still holds the one request from before.
  soon.timeout = 10;
  EXPECT_THROW(layer->request(soon), BackoffTimeout);
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(logged("/2.0/users/me").size(), 1u);
  // Other buckets still go through.
  NetworkRequest other = me();
  // The bucket follows the identifier, not the URL: the same address under another identifier is
  // not held back.
  other.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS);
  EXPECT_EQ(layer->request(other).status, 200);
}

// A Retry-After closes a bucket for at most the longest wait (max_time_range, 3600 s): an endless
// one is not a number of seconds, and a huge one is cut to that wait, so the bucket opens again.
TEST_F(NetworkLayerTest, AnEndlessOrHugeRetryAfterClosesTheBucketForAtMostTheLongestWait) {
  struct Case {
    std::string retry_after;
    double closed_for;  // with the failure's random half of its 2 s ceiling: 1 s
  };
  // "3601" is the first whole second past the cap, so it is cut by just one. With "-5" the
  // failure's own 1 s stands: a negative value does not shorten the wait.
  const std::vector<Case> cases = {
      {"inf", 1}, {"infinity", 1}, {"nan", 1}, {"1e300", 3600}, {"100000", 3600}, {"3601", 3600}, {"-5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    FaultRule busy = fault("/2.0/users/me", 503);
    busy.headers = {{"Retry-After", c.retry_after}};
    service->add_fault(busy);
    EXPECT_EQ(layer->request(me()).status, 503);
    // An exact comparison works because the fake clock stands still between the failure and this
    // reading.
    EXPECT_DOUBLE_EQ(backoff().time_until_open(BackoffBudgetIdentifier::USER_INFORMATION), c.closed_for);
    // A caller that may wait that long is let through once the bucket opens.
    NetworkRequest patient = me();
    // More than the 3600 s cap, so in each case the layer waits on the fake clock instead of
    // throwing. The 200 that follows also ends the run of failures; without that the next case
    // would start from a higher ceiling than 2 s.
    patient.timeout = 4000;
    EXPECT_EQ(layer->request(patient).status, 200);
    EXPECT_LE(backoff().time_until_open(BackoffBudgetIdentifier::USER_INFORMATION), 0);
    service->clear_faults();
  }
}

TEST_F(NetworkLayerTest, AnswersAreRetriedOnlyWhenThatCanHelp) {
  {
    SCOPED_TRACE("401 with automatic retry: one attempt");
    // The 401 stays in place, so a retry would get it again and appear as a second entry in the
    // log.
    service->add_fault(fault("/2.0/users/me", 401, -1));
    NetworkRequest r = me();
    r.automatic_retry = true;
    EXPECT_EQ(layer->request(r).status, 401);
    EXPECT_EQ(logged("/2.0/users/me").size(), 1u);
    service->clear_faults();
    // Both halves look at the same path; without this the count of 3 below would include the
    // request made here.
    service->clear_requests();
  }
  {
    SCOPED_TRACE("an HTML 200 where JSON is required: retried until JSON comes");
    // Two HTML answers, then the service's own JSON: 2 + 1 = 3 requests in the log.
    FaultRule html = fault("/2.0/users/me", 200, 2);
    html.html_body = true;
    service->add_fault(html);
    NetworkRequest r = me();
    r.automatic_retry = true;
    r.requires_json_response = true;
    HttpResponse answer = layer->request(r);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["login"], "alice@example.com");
    EXPECT_EQ(logged("/2.0/users/me").size(), 3u);
    // The success wipes out the two failed rounds, so later calls in this bucket start without a
    // wait.
    EXPECT_EQ(backoff().failure_round(BackoffBudgetIdentifier::USER_INFORMATION), 0);
  }
}

TEST_F(NetworkLayerTest, JsonIsRecognisedByItsMediaType) {
  struct Case {
    std::string content_type;
    std::string body;
    bool invalid;
  };
  // The first two show that parameters and letter case do not hide a JSON type: their broken
  // bodies are noticed. The last is no JSON either, but it is not labelled as such and this test
  // does not ask for JSON, so it passes through unchanged.
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", "<html>not json</html>", true},
      {"Application/JSON", "{oops", true},
      {"application/json;charset=UTF-8", R"({"ok":true})", false},
      {"text/html", "<html></html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    FaultRule labelled = fault("/2.0/users/me", 200);
    labelled.body = c.body;
    labelled.content_type = c.content_type;
    // Served once. Were the layer to retry a bad body unasked, the next answer would be valid and
    // no exception would come.
    service->add_fault(labelled);
    if (c.invalid) {
      EXPECT_THROW(layer->request(me()), InvalidJSONResponse);
    } else {
      EXPECT_EQ(layer->request(me()).body, c.body);
    }
  }
}

TEST_F(NetworkLayerTest, TheAccessTokenGoesOnlyToHostsOfTheService) {
  test_support::LogCapture capture;
  // localhost names the same service, but it is not one of the configured hosts.
  NetworkRequest elsewhere = me();
  elsewhere.target_url = fmt::format("https://localhost:{}/2.0/users/me", service->port());
  // The request is still sent, only without the token, and the service turns it down with 401.
  EXPECT_EQ(layer->request(elsewhere).status, 401);
  EXPECT_EQ(layer->request(me()).status, 200);
  auto entries = logged("/2.0/users/me");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(entries[1].header("Authorization"), bearer());
  EXPECT_TRUE(capture.contains("Not sending the access token to"));
  // The name begins with the listed address but belongs to another host, so a comparison by prefix
  // would wrongly accept it. The path plays no part, as the next check shows with an upload
  // address.
  EXPECT_FALSE(layer->is_token_host("https://127.0.0.1.evil.example/"));
  EXPECT_TRUE(layer->is_token_host(fmt::format("https://127.0.0.1:{}/api/2.0/files/content", service->port())));
}

TEST_F(NetworkLayerTest, FailedCallsAreLoggedWithoutSecrets) {
  const std::string secret = "SECRETQUERYTOKEN0123456789abcdef";
  const std::string cookie = "COOKIEVALUE0123456789abcdef";
  test_support::LogCapture capture;
  service->add_fault(fault("/2.0/users/me", 503));
  NetworkRequest r = me();
  r.target_url = api("users/me?access_token=" + secret);
  r.headers.emplace_back("Cookie", "session=" + cookie);
  EXPECT_EQ(layer->request(r).status, 503);
  // And a call that finds no listener at all.
  NetworkRequest refused = r;
  // Port 1 is expected to have no listener, so the connection is refused before any HTTP is
  // exchanged. This covers the log lines written for an exception, where the call above covers
  // those for a status.
  refused.target_url = "https://127.0.0.1:1/2.0/users/me?access_token=" + secret;
  // The 503 has just closed the bucket for user information; another one keeps this call from
  // being held up by backoff.
  refused.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS);
  EXPECT_THROW(layer->request(refused), HttpConnectionError);

  // These prove that the lines describing the request and its failure were really captured; with
  // an empty capture the searches in the loop would pass without testing anything.
  bool dispatched = false, failure_logged = false;
  for (const auto& message : capture.messages()) {
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find(cookie), std::string::npos) << message;
    EXPECT_EQ(message.find(token), std::string::npos) << message;
    if (message.find("Dispatching network request with parameters") != std::string::npos) dispatched = true;
    if (message.find("making a request so calling refresh_proxy_settings") != std::string::npos) failure_logged = true;
  }
  EXPECT_TRUE(dispatched);
  EXPECT_TRUE(failure_logged);
}

TEST_F(NetworkLayerTest, RequestsNameTheClientAndCapTheirTimeout) {
  test_support::LogCapture capture;
  // 60 is under the cap and is kept, 600 is cut to 180. Both are read from the logged request
  // parameters, since the answers look the same.
  for (double timeout : {60.0, 600.0}) {
    NetworkRequest r = me();
    r.timeout = timeout;
    EXPECT_EQ(layer->request(r).status, 200);
  }
  EXPECT_TRUE(capture.contains("\"timeout\":60"));
  EXPECT_TRUE(capture.contains("\"timeout\":180"));
  EXPECT_EQ(service->counters().bad_user_agents, 0u);
  const auto entries = logged("/2.0/users/me");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].header("User-Agent"), NetworkLayer::get_user_agent_string());
  EXPECT_TRUE(local_service::is_client_user_agent(NetworkLayer::get_user_agent_string(), "Quarn Sync"));
}

TEST_F(NetworkLayerTest, RetriedUploadsSendTheirWholeBodyAgain) {
  // 2097157 bytes: two MiB and 5 more, so the last piece is a short one whatever power of two is
  // used as block size.
  const std::string content(2 * 1048576 + 5, 'u');
  const auto file = dir.path() / "retried.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  FaultRule fail = fault("/api/2.0/files/content", 500);
  fail.method = "POST";
  service->add_fault(fail);
  NetworkRequest r;
  r.communication_method = CommunicationMethod::POST;
  r.target_url = service->upload_url() + "files/content";
  r.headers = {{"Authorization", bearer()}};
  r.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS);
  r.automatic_retry = true;
  r.timeout = 20;  // a body that is not sent again would leave the service waiting
  // Both attempts read from this one stream, and the first has already moved it on, so the retry
  // has to begin at the start of the file again.
  auto stream = std::make_shared<FileStream>(file, O_RDONLY);
  r.multiparts = {{"file", MultipartFile{"retried.bin", std::shared_ptr<ReadableStream>(stream)}},
                  {"metadata", std::string(R"({"name":"retried.bin","parent":{"id":"0"}})")}};
  HttpResponse answer = layer->request(r);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body)["entries"][0]["size"], content.size());
  const auto entries = logged("/api/2.0/files/content");
  ASSERT_EQ(entries.size(), 2u);
  // The length announced by the retry equals the bytes that arrived with it; the size in the
  // answer above confirms the file part by itself.
  EXPECT_EQ(entries[1].header("Content-Length"), std::to_string(entries[1].body_size));
}

TEST_F(NetworkLayerTest, PingTellsWhetherTheServiceAnswers) {
  {
    ScopedConfigurationOverride ping("api.ping_url", ConfigValue(service->base_url() + "ping"));
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    // Built after the override, so the test address applies whether it is read on construction or
    // at the ping.
    NetworkLayer pinger(options);
    EXPECT_TRUE(pinger.check_network_with_ping());
  }
  {
    ScopedConfigurationOverride ping("api.ping_url", ConfigValue(std::string("https://127.0.0.1:1/ping")));
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    NetworkLayer pinger(options);
    // A refused connection comes back as false, not as an exception.
    EXPECT_FALSE(pinger.check_network_with_ping());
  }
}

// The first layer of a process sets the default socket timeout, so each case runs in a fresh child
// process (the threadsafe death-test style re-runs the test binary for it).
struct SocketTimeoutCase {
  bool setting;
  // In seconds, while the expected value is in milliseconds: 2.5 becomes 2500.
  double request_timeout;
  long expected_ms;  // 0: no default
};

// Gives 0 when all steps hold and otherwise a number of its own for each failed step, because the
// exit status is what the parent process compares.
int check_socket_timeout_in_fresh_process(const SocketTimeoutCase& c, const QuarnSessionOptions& session_options) {
  ScopedConfigurationOverride setting("set_default_socket_timeout", ConfigValue(c.setting));
  ScopedConfigurationOverride timeout("api.default_request_timeout", ConfigValue(c.request_timeout));
  if (os::default_socket_timeout()) return 10;  // nothing may set it before a layer is built
  NetworkLayerOptions options;
  options.session = std::make_shared<QuarnSession>(session_options);
  NetworkLayer layer(options);
  const auto set = os::default_socket_timeout();
  // With the setting off, building a layer must leave the process without a default.
  if (c.expected_ms == 0) return set ? 11 : 0;
  if (!set || set->count() != c.expected_ms) return 12;
  // A socket given the default has it as its receive and send timeouts.
  int pair[2];
  // A local pair is a real socket that needs no network or listener, enough to read the options
  // back.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 13;
  // Taken over at once, so each return below closes both ends.
  os::UniqueFd a(pair[0]), b(pair[1]);
  if (!os::apply_default_socket_timeout(a.get())) return 14;
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(a.get(), SOL_SOCKET, option, &tv, &size) != 0) return 15;
    // The kernel hands back seconds and microseconds: 2 s and 500000 us give 2000 + 500 = 2500.
    if (tv.tv_sec * 1000L + tv.tv_usec / 1000 != c.expected_ms) return 16;
  }
  return 0;
}

TEST(NetworkLayerSocketTimeout, TheFirstLayerSetsTheDefaultWhenTheSettingIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SocketTimeoutCase cases[] = {{true, 2.5, 2500}, {true, 180, 180000}, {false, 2.5, 0}};
  for (const auto& c : cases) {
    // The statement has to end the process itself, hence std::exit around the result. Default
    // session options will do, since no request is made.
    EXPECT_EXIT(std::exit(check_socket_timeout_in_fresh_process(c, QuarnSessionOptions{})), ::testing::ExitedWithCode(0),
                "")
        << "setting " << c.setting << ", request timeout " << c.request_timeout;
  }
}

// The receive and send timeouts (ms) of this process's TCP socket whose local port is `port`; none
// when no such socket is open.
std::optional<std::pair<long, long>> timeouts_of_socket_on_port(int port) {
  // The HTTP library owns the socket and the test has no handle to it, so the process's open
  // descriptors are searched instead.
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return std::nullopt;
  std::optional<std::pair<long, long>> found;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Besides the standard streams this drops "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Fails for descriptors that are not sockets, including the one opendir itself holds.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
    // An option that cannot be read stays at -1, which no expected timeout equals.
    long ms[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      timeval tv{};
      socklen_t size = sizeof tv;
      if (::getsockopt(fd, SOL_SOCKET, i == 0 ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, &size) == 0) {
        ms[i] = tv.tv_sec * 1000L + tv.tv_usec / 1000;
      }
    }
    found = std::pair<long, long>(ms[0], ms[1]);
  }
  ::closedir(fds);
  return found;
}

// Derives from the plain loopback fixture and not from NetworkLayerTest, whose SetUp builds a
// layer and would set the default before the overrides below are in place.
class NetworkLayerDefaultSocketTimeoutTest : public LoopbackServiceTest {
 protected:
  // Run in a fresh process (the first layer of a process sets the default): the connection that
  // carried a request has the default as its timeouts, and a request that names no timeout of its
  // own gives up on a service that stalls after the default.
  int check_in_fresh_process() {
    ScopedConfigurationOverride setting("set_default_socket_timeout", ConfigValue(true));
    ScopedConfigurationOverride timeout("api.default_request_timeout", ConfigValue(1.0));
    auto session = std::make_shared<QuarnSession>(session_options());
    NetworkLayerOptions options;
    options.session = session;
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    NetworkLayer layer(options);
    const HttpResponse answer = layer.request(me());
    // The local port is what identifies the connection's socket in the search below.
    if (answer.status != 200 || !answer.source_port) return 20;
    const auto timeouts = timeouts_of_socket_on_port(*answer.source_port);  // kept alive in the pool
    if (!timeouts) return 21;
    if (timeouts->first != 1000 || timeouts->second != 1000) return 22;

    FaultRule stall;
    stall.method = "GET";
    stall.path = "/2.0/users/me";
    stall.transport.delay = std::chrono::seconds(30);  // far beyond the default
    service->add_fault(stall);
    // Uses the same session but goes past the layer, so nothing the layer does with timeouts takes
    // part in the result.
    NetworkController plain(session);
    NetworkRequest unbounded = me();
    unbounded.timeout.reset();
    // Just HttpTimeout turns this into 0. An answer gives 24 or 25 and another exception 26, so
    // the exit code tells how the request ended.
    int outcome = 23;
    try {
      outcome = plain.request(unbounded).status == 200 ? 24 : 25;
    } catch (const HttpTimeout&) {
      outcome = 0;
    } catch (const std::exception&) {
      outcome = 26;
    }
    // std::exit follows directly and does not unwind the stack, so the fixture's TearDown will not
    // run in this process.
    service->stop();
    return outcome;
  }
};

TEST_F(NetworkLayerDefaultSocketTimeoutTest, EverySocketGetsTheDefaultAndAStalledRequestEndsAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test from its beginning, SetUp included, and so talks to a service of its
  // own.
  EXPECT_EXIT(std::exit(check_in_fresh_process()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarn
