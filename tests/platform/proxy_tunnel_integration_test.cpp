// Requests of the network layer through the fake proxy to the loopback service: the proxy comes
// from the proxy settings cache, the tunnel and its handshake from the transport.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "conf/configuration.h"
#include "fake_proxy/fake_proxy.h"
#include "platform/proxy_settings_cache/proxy_settings_cache.h"
#include "support/log_capture.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"
#include "util/network/network_layer.h"
#include "util/network/proxy_settings_source.h"

namespace quarn {
namespace {

using fake_proxy::Auth;
using fake_proxy::ConnectRecord;
using fake_proxy::FakeProxy;
using fake_proxy::FakeProxyOptions;

constexpr const char* kPassword = "qwertzui";

class ProxyTunnelTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    ProxySettingsCacheOptions cache_options;
    cache_options.system_proxies = [this](const std::string&) {
      std::lock_guard lock(mutex_);
      return std::vector<std::string>{system_answer_};
    };
    cache_options.environment = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      if (name == "https_proxy" && !environment_proxy_.empty()) return environment_proxy_;
      return std::nullopt;
    };
    cache = std::make_shared<ProxySettingsCache>(cache_options);
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.proxies = std::make_shared<ProxySettingsSource>(cache);
    options.clock = std::make_shared<test_support::FakeBackoffClock>();
    options.random = [] { return 0.0; };
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    layer = std::make_unique<NetworkLayer>(options);
  }
  void TearDown() override {
    while (!overrides_.empty()) overrides_.pop_back();  // the innermost first
    LoopbackServiceTest::TearDown();
  }

  void set_system_answer(const std::string& answer) {
    std::lock_guard lock(mutex_);
    system_answer_ = answer;
  }
  void set_environment_proxy(const std::string& proxy) {
    std::lock_guard lock(mutex_);
    environment_proxy_ = proxy;
  }
  // The configured proxy and account, as the test harness's layer gives them.
  void configure(const std::string& proxy_url, const std::string& password = kPassword) {
    overrides_.push_back(std::make_unique<ScopedConfigurationOverride>("proxy.use_proxy_settings_in_config", true));
    overrides_.push_back(std::make_unique<ScopedConfigurationOverride>("proxy.proxy_server_url", proxy_url));
    overrides_.push_back(std::make_unique<ScopedConfigurationOverride>("proxy.ntlm_proxy.domain", std::string("ad")));
    overrides_.push_back(
        std::make_unique<ScopedConfigurationOverride>("proxy.ntlm_proxy.username", std::string("test_account")));
    overrides_.push_back(std::make_unique<ScopedConfigurationOverride>("proxy.ntlm_proxy.password", password));
  }
  static FakeProxyOptions ntlm_proxy() {
    FakeProxyOptions o;
    o.auth = Auth::NTLM;
    o.domain = "ad";
    o.username = "test_account";
    o.password = kPassword;
    return o;
  }
  std::string target() const { return fmt::format("127.0.0.1:{}", service->port()); }
  // The proxy error a request fails with, or "" when it does not fail so.
  std::string proxy_failure(const NetworkRequest& r) {
    try {
      layer->request(r);
    } catch (const HttpProxyError& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<ProxySettingsCache> cache;
  std::unique_ptr<NetworkLayer> layer;

 private:
  std::mutex mutex_;
  std::string system_answer_ = "direct://";
  std::string environment_proxy_;
  std::vector<std::unique_ptr<ScopedConfigurationOverride>> overrides_;
};

TEST_F(ProxyTunnelTest, TheConfiguredProxyCarriesEveryRequest) {
  FakeProxy proxy;
  proxy.start();
  // Stored as "https://host:port" by the normalisation: still a plain proxy reached over TCP.
  configure(fmt::format("https://127.0.0.1:{}", proxy.port()));
  const HttpResponse answer = layer->request(me());
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.ssl_cipher.has_value());  // the target's TLS, inside the tunnel
  const auto connects = proxy.connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].target, target());
  EXPECT_EQ(connects[0].authorization, "");
  EXPECT_EQ(connects[0].status, 200);
  EXPECT_EQ(layer->request(me()).status, 200);
  EXPECT_EQ(service->requests().size(), 2u);
}

TEST_F(ProxyTunnelTest, TheEnvironmentsProxyIsUsedWhenTheDesktopNamesNone) {
  FakeProxy proxy;
  proxy.start();
  set_environment_proxy(fmt::format("127.0.0.1:{}", proxy.port()));
  EXPECT_EQ(layer->request(me()).status, 200);
  ASSERT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(proxy.connects()[0].target, target());
}

TEST_F(ProxyTunnelTest, NtlmNegotiatesChallengesAndAuthenticatesOnOneConnection) {
  FakeProxy proxy(ntlm_proxy());
  proxy.start();
  configure(fmt::format("https://127.0.0.1:{}", proxy.port()));
  test_support::LogCapture capture("quarn_root", log::Level::DEBUG);
  EXPECT_EQ(layer->request(me()).status, 200);

  const auto connects = proxy.connects();
  ASSERT_EQ(connects.size(), 3u);
  // The plain CONNECT learns that the proxy wants NTLM ...
  EXPECT_EQ(connects[0].authorization, "");
  EXPECT_EQ(connects[0].status, 407);
  // ... then the handshake runs on one connection of its own.
  EXPECT_EQ(connects[1].ntlm_message, "negotiate");
  EXPECT_EQ(connects[1].status, 407);
  EXPECT_EQ(connects[2].ntlm_message, "authenticate");
  EXPECT_EQ(connects[2].ntlm_account, "ad\\test_account");
  EXPECT_EQ(connects[2].status, 200);
  EXPECT_EQ(connects[1].connection, connects[2].connection);
  EXPECT_NE(connects[0].connection, connects[1].connection);

  // The proxy's handler is kept: a later tunnel starts with the handshake at once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layer->request(me()).status, 200);
  const auto later = proxy.connects();
  for (std::size_t i = 3; i < later.size(); ++i) EXPECT_NE(later[i].ntlm_message, "") << i;
  for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(kPassword), std::string::npos) << record.message;
}

TEST_F(ProxyTunnelTest, AnUploadWhoseTunnelNeedsTheHandshakeSendsItsWholeBody) {
  FakeProxy proxy(ntlm_proxy());
  proxy.start();
  configure(fmt::format("https://127.0.0.1:{}", proxy.port()));
  const std::string content(3 * 1024 * 1024 + 17, 'q');
  const auto file = dir.path() / "through-proxy.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << content;
  }
  NetworkRequest r;
  r.communication_method = CommunicationMethod::POST;
  r.target_url = service->upload_url() + "files/content";
  r.headers = {{"Authorization", bearer()}};
  r.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS);
  r.timeout = 20;  // a body that is not sent whole would leave the service waiting
  r.multiparts = {{"file", MultipartFile{"through-proxy.bin", std::make_shared<FileStream>(file, O_RDONLY)}},
                  {"metadata", std::string(R"({"name":"through-proxy.bin","parent":{"id":"0"}})")}};
  const HttpResponse answer = layer->request(r);
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(nlohmann::json::parse(answer.body)["entries"][0]["size"], content.size());
  ASSERT_EQ(proxy.connects().size(), 3u);
  EXPECT_EQ(proxy.connects()[2].status, 200);
}

TEST_F(ProxyTunnelTest, AStreamedAnswerIsTheTargetsNotTheProxys) {
  FakeProxy proxy(ntlm_proxy());
  proxy.start();
  configure(fmt::format("https://127.0.0.1:{}", proxy.port()));
  NetworkRequest r = me();
  r.stream = true;
  const HttpResponse answer = layer->request(r);
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.header("Content-Type").value_or(""), "text/html");  // the proxy's 407 pages are text/html
  EXPECT_FALSE(answer.header("Proxy-Authenticate").has_value());
  std::string body;
  char buffer[4096];
  while (auto n = answer.raw->read(buffer)) {
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  EXPECT_EQ(nlohmann::json::parse(body)["login"], "alice@example.com");
  EXPECT_EQ(proxy.connects().size(), 3u);
}

TEST_F(ProxyTunnelTest, TunnelFailuresSayWhatTheProxyAnswered) {
  struct Case {
    const char* name;
    FakeProxyOptions proxy;
    std::string password;
    std::string message;
  };
  FakeProxyOptions basic;
  basic.auth = Auth::BASIC;
  basic.username = "test_account";
  basic.password = kPassword;
  FakeProxyOptions no_challenge_word = ntlm_proxy();
  no_challenge_word.challenge_override = "NTLM";
  const std::vector<Case> cases = {
      {"a Basic-only proxy", basic, kPassword,
       "Tunnel connection failed; 407 unsupported authentication mode: Basic realm=\"fake\""},
      {"a wrong NTLM password", ntlm_proxy(), "wrongpw1", "Tunnel connection failed: 407, Proxy Authentication Required"},
      {"a challenge without its word", no_challenge_word, kPassword,
       "Unexpected Proxy-Authenticate header value in NTLM proxy challenge: NTLM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture capture("quarn_root", log::Level::DEBUG);
    FakeProxy proxy(c.proxy);
    proxy.start();
    configure(fmt::format("https://127.0.0.1:{}", proxy.port()), c.password);
    EXPECT_EQ(proxy_failure(me()), c.message);
    EXPECT_TRUE(service->requests().empty());
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.message.find(c.password), std::string::npos) << record.message;
    }
  }
}

TEST_F(ProxyTunnelTest, WithoutAnAccountNoNegotiateMessageIsMade) {
  FakeProxy proxy(ntlm_proxy());
  proxy.start();
  set_system_answer(fmt::format("http://127.0.0.1:{}", proxy.port()));
  EXPECT_EQ(proxy_failure(me()), "Invalid negotiate message in NTLM proxy handshake");
  EXPECT_EQ(proxy.connects().size(), 1u);  // the plain CONNECT; no handshake began
}

TEST_F(ProxyTunnelTest, BasicCredentialsOfTheProxyUrlOpenTheTunnelAndStayOutOfTheLog) {
  FakeProxyOptions basic;
  basic.auth = Auth::BASIC;
  basic.username = "proxy user";
  basic.password = "pa:ss@w0rd";
  FakeProxy proxy(basic);
  proxy.start();
  test_support::LogCapture capture("quarn_root", log::Level::DEBUG);
  set_system_answer(fmt::format("http://proxy%20user:pa%3Ass%40w0rd@127.0.0.1:{}", proxy.port()));
  EXPECT_EQ(layer->request(me()).status, 200);
  ASSERT_EQ(proxy.connects().size(), 1u);
  EXPECT_EQ(proxy.connects()[0].authorization, "Basic");
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("w0rd"), std::string::npos) << record.message;
  }
}

TEST_F(ProxyTunnelTest, AProxyThatDiesIsReplacedByTheNextRequest) {
  auto first = std::make_unique<FakeProxy>();
  first->start();
  FakeProxy second;
  second.start();
  set_system_answer(fmt::format("http://127.0.0.1:{}", first->port()));
  EXPECT_EQ(layer->request(me()).status, 200);
  ASSERT_EQ(first->connects().size(), 1u);

  first->stop();
  set_system_answer(fmt::format("http://127.0.0.1:{}", second.port()));
  // The kept tunnel and the proxy are gone: this request fails, and its failure refreshes the
  // proxy settings.
  EXPECT_THROW(layer->request(me()), HttpRequestError);
  EXPECT_EQ(layer->request(me()).status, 200);
  ASSERT_FALSE(second.connects().empty());
  EXPECT_EQ(second.connects()[0].target, target());
}

}  // namespace
}  // namespace quarn
