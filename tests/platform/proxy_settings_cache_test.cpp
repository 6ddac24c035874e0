#include "platform/proxy_settings_cache/proxy_settings_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "conf/configuration.h"
#include "platform/proxy_settings_cache/proxy_url.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

TEST(ProxyUrlTest, AnswersAreStoredAsUrlsOfTheCacheKeysScheme) {
  struct Case {
    const char* scheme;
    const char* proxy;
    std::optional<int> port;
    const char* stored;
  };
  const Case cases[] = {
      {"https", "proxy.corp:3128", std::nullopt, "https://proxy.corp:3128"},
      {"http", "proxy.corp:3128", std::nullopt, "http://proxy.corp:3128"},
      {"https", "proxy.corp", 8080, "https://proxy.corp:8080"},
      {"https", "proxy.corp:3128", 8080, "https://proxy.corp:3128"},  // a port in the text wins
      {"https", "proxy.corp", std::nullopt, "https://proxy.corp"},
      {"https", "//proxy.corp:1", std::nullopt, "https://proxy.corp:1"},
      {"https", "http://proxy.corp:3128", std::nullopt, "http://proxy.corp:3128"},
      {"https", "http://proxy.corp/", 81, "http://proxy.corp:81/"},
      {"https", "http://u:p@proxy.corp", 81, "http://u:p@proxy.corp:81"},
      {"https", "[::1]", 3128, "https://[::1]:3128"},
      {"https", "[::1]:1", 3128, "https://[::1]:1"},
      {"https", "", 3128, ""},
      {"https", "  ", std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_proxy_url(c.scheme, c.proxy, c.port), c.stored) << c.proxy;
}

TEST(ProxyUrlTest, LoggedProxyUrlsCarryNoUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:s3cr3t@proxy:3128", "https://proxy:3128"},
      {"http://a%40b:p%3Aw@proxy/x", "http://proxy/x"},
      {"https://proxy:3128", "https://proxy:3128"},
      {"user:s3cr3t@proxy:3128", "proxy:3128"},
      {"", ""},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(proxy_url_for_log(url), logged) << url;
}

// The user information of a proxy address, as the proxy's credentials are taken from it: only a
// "%" with two hexadecimal digits after it is an escape.
TEST(ProxyUrlTest, UserInformationIsPercentDecoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%40b", "a@b"}, {"p%3Aw%2f", "p:w/"}, {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"%-1%+f", "%-1%+f"}, {"a+b", "a+b"},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percent_decode(text), decoded) << text;
}

TEST(ProxyUrlTest, NoProxyListsNameHostsDomainsAndPorts) {
  struct Case {
    const char* list;
    const char* url;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "https://api.example.com/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/2.0/", true},
      {".example.com", "https://api.example.com/", true},
      {"*.example.com", "https://api.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"EXAMPLE.com", "https://Api.Example.COM/", true},
      {"other.org, example.com", "https://example.com/", true},
      {"other.org example.com", "https://example.com/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {"127.0.0.1", "https://127.0.0.1:9000/", true},
      {"[::1]", "https://[::1]:9000/", true},
      {"", "https://example.com/", false},
      {" , ", "https://example.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.url), c.bypass) << c.list << " / " << c.url;
}

// A desktop and an environment the test controls; counts every question asked of the desktop.
class ProxySettingsCacheTest : public test_support::ConfigurationTest {
 protected:
  ProxySettingsCacheOptions options() {
    ProxySettingsCacheOptions o;
    o.system_proxies = [this](const std::string& url) {
      std::lock_guard lock(mutex);
      asked.push_back(url);
      for (const auto& [host, answer] : system) {
        if (url.find(host) != std::string::npos) return std::vector<std::string>{answer};
      }
      return std::vector<std::string>{"direct://"};
    };
    o.environment = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    o.monotonic = [this] { return now.load(); };
    o.min_seconds_between_refreshes = 10;
    return o;
  }
  std::size_t asked_count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }

  std::mutex mutex;
  std::map<std::string, std::string> system;  // host text in the URL -> libproxy answer
  std::map<std::string, std::string> environment;
  std::vector<std::string> asked;
  std::atomic<double> now{1000};
};

TEST_F(ProxySettingsCacheTest, TheConfiguredProxyServesEveryUrlWithoutAskingTheDesktop) {
  ScopedConfigurationOverride on("proxy.use_proxy_settings_in_config", true);
  ScopedConfigurationOverride url("proxy.proxy_server_url", std::string("https://proxy.corp:3128"));
  system["api.example.com"] = "http://elsewhere:1";
  ProxySettingsCache cache(options());
  EXPECT_EQ(cache.get_proxy_servers("https://api.example.com/2.0/users/me"),
            (ProxyServers{{"https", "https://proxy.corp:3128"}}));
  EXPECT_EQ(cache.get_proxy_servers("http://upload.example.com/"), (ProxyServers{{"http", "https://proxy.corp:3128"}}));
  EXPECT_EQ(cache.get_proxy_servers("upload.example.com/x"), (ProxyServers{{"http", "https://proxy.corp:3128"}}));
  EXPECT_EQ(asked_count(), 0u);
}

TEST_F(ProxySettingsCacheTest, EachHostIsAskedForItsOwnProxyOnce) {
  system["api.example.com"] = "http://api-proxy:3128";
  system["dl.example.com"] = "direct://";
  system["up.example.com"] = "socks5://s:1080";  // not a kind the transport speaks
  ProxySettingsCache cache(options());
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/2.0/users/me?x=1"), "https://api-proxy:3128");
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/2.0/folders/0"), "https://api-proxy:3128");
  EXPECT_EQ(cache.proxy_url_for("https://dl.example.com/d/1"), "");
  EXPECT_EQ(cache.proxy_url_for("https://up.example.com/u"), "");
  ASSERT_EQ(asked_count(), 3u);
  // The desktop learns the host, never the path or the query.
  EXPECT_EQ(asked[0], "https://api.example.com:443/");
}

TEST_F(ProxySettingsCacheTest, TheEnvironmentFillsWhatTheDesktopLeavesEmpty) {
  struct Case {
    std::map<std::string, std::string> environment;
    const char* url;
    const char* proxy;
  };
  const Case cases[] = {
      {{{"https_proxy", "envproxy:3128"}}, "https://api.example.com/", "https://envproxy:3128"},
      {{{"HTTPS_PROXY", "http://envproxy:3128"}}, "https://api.example.com/", "http://envproxy:3128"},
      {{{"http_proxy", "envproxy:80"}}, "https://api.example.com/", "https://envproxy:80"},
      {{{"https_proxy", "a:1"}, {"http_proxy", "b:2"}}, "https://api.example.com/", "https://a:1"},
      {{{"https_proxy", "a:1"}}, "http://api.example.com/", ""},
      {{{"https_proxy", "a:1"}, {"no_proxy", "example.com"}}, "https://api.example.com/", ""},
      {{{"https_proxy", "a:1"}, {"NO_PROXY", "*"}}, "https://api.example.com/", ""},
      {{{"https_proxy", "a:1"}, {"no_proxy", "other.org"}}, "https://api.example.com/", "https://a:1"},
      {{{"https_proxy", ""}}, "https://api.example.com/", ""},
      {{}, "https://api.example.com/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? std::string("no variables") : c.environment.begin()->first);
    environment = c.environment;
    ProxySettingsCache cache(options());
    EXPECT_EQ(cache.proxy_url_for(c.url), c.proxy);
  }
  {
    SCOPED_TRACE("no_proxy holds for the desktop's answer too");
    environment = {{"no_proxy", "example.com"}};
    system["api.example.com"] = "http://desk:8080";
    ProxySettingsCache cache(options());
    const std::size_t before = asked_count();
    EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "");
    EXPECT_EQ(asked_count(), before);
  }
  {
    SCOPED_TRACE("a desktop answer wins over the environment");
    environment = {{"https_proxy", "envproxy:3128"}};
    system["api.example.com"] = "http://desk:8080";
    ProxySettingsCache cache(options());
    EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "https://desk:8080");
  }
}

TEST_F(ProxySettingsCacheTest, WithProxiesDisabledNothingIsAsked) {
  ScopedConfigurationOverride off("proxy.enabled", false);
  system["api.example.com"] = "http://desk:8080";
  environment = {{"https_proxy", "envproxy:3128"}};
  ProxySettingsCache cache(options());
  EXPECT_TRUE(cache.get_proxy_servers("https://api.example.com/").empty());
  EXPECT_EQ(asked_count(), 0u);
}

TEST_F(ProxySettingsCacheTest, RefreshesAreRateLimited) {
  system["api.example.com"] = "http://one:1";
  ProxySettingsCache cache(options());
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "https://one:1");
  system["api.example.com"] = "http://two:2";
  cache.refresh_proxy_settings();  // the first refresh takes effect at once
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "https://two:2");
  EXPECT_EQ(asked_count(), 2u);

  system["api.example.com"] = "http://three:3";
  now = now + 9;
  for (int i = 0; i < 20; ++i) cache.refresh_proxy_settings();  // an outage: every request fails
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "https://two:2");
  EXPECT_EQ(asked_count(), 2u);

  now = now + 1;
  cache.refresh_proxy_settings();
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "https://three:3");
  EXPECT_EQ(asked_count(), 3u);
}

TEST_F(ProxySettingsCacheTest, ASlowLookupHoldsOnlyTheRequestsOfItsHost) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool released = false;
  std::atomic<int> slow_calls{0};
  ProxySettingsCacheOptions o = options();
  auto fast = o.system_proxies;
  o.system_proxies = [&](const std::string& url) {
    if (url.find("slow.example.com") != std::string::npos) {
      ++slow_calls;
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return released; });
      return std::vector<std::string>{"http://slowproxy:1"};
    }
    return fast(url);
  };
  system["fast.example.com"] = "http://fastproxy:2";
  ProxySettingsCache cache(o);

  std::string first, second;
  std::jthread a([&] { first = cache.proxy_url_for("https://slow.example.com/a"); });
  std::jthread b([&] { second = cache.proxy_url_for("https://slow.example.com/b"); });
  while (slow_calls == 0) std::this_thread::yield();
  // While the slow host's lookup runs, other hosts are answered, and a refresh does not wait.
  EXPECT_EQ(cache.proxy_url_for("https://fast.example.com/"), "https://fastproxy:2");
  cache.refresh_proxy_settings();
  EXPECT_EQ(cache.proxy_url_for("https://fast.example.com/"), "https://fastproxy:2");
  {
    std::lock_guard lock(gate_mutex);
    released = true;
  }
  gate.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first, "https://slowproxy:1");
  EXPECT_EQ(second, "https://slowproxy:1");
  EXPECT_LE(slow_calls.load(), 2);  // one lookup per host, or one more after the refresh
}

TEST_F(ProxySettingsCacheTest, ConcurrentRequestsOfOneHostShareOneLookup) {
  std::atomic<int> calls{0};
  std::atomic<bool> go{false};
  ProxySettingsCacheOptions o = options();
  o.system_proxies = [&](const std::string&) {
    ++calls;
    while (!go) std::this_thread::yield();
    return std::vector<std::string>{"http://p:1"};
  };
  ProxySettingsCache cache(o);
  std::vector<std::string> answers(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      threads.emplace_back([&, i] { answers[i] = cache.proxy_url_for("https://api.example.com/"); });
    }
    while (calls == 0) std::this_thread::yield();
    go = true;
  }
  for (const auto& a : answers) EXPECT_EQ(a, "https://p:1");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ProxySettingsCacheTest, ProxyPasswordsNeverReachTheLog) {
  test_support::LogCapture capture("quarn_root", log::Level::DEBUG);
  system["api.example.com"] = "http://user:s3cr3t@desk:8080";
  environment = {{"https_proxy", "http://envuser:t0ps3cr3t@env:1"}};
  ProxySettingsCache cache(options());
  EXPECT_EQ(cache.proxy_url_for("https://api.example.com/"), "https://user:s3cr3t@desk:8080");
  EXPECT_EQ(cache.proxy_url_for("https://other.example.com/"), "http://envuser:t0ps3cr3t@env:1");
  cache.refresh_proxy_settings();
  ASSERT_FALSE(capture.records().empty());
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("t0ps3cr3t"), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace quarn
