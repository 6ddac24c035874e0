// For the tests of the event feed and its long-poll notifier: the loopback service with the
// facade over real HTTPS, and a notifier clock that moves only when the notifier waits on it (or
// the test says so), so that pauses and back-off waits of many seconds take no time.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "local_service/local_service.h"
#include "support/api_test_support.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/scanner/quarn/quarn_realtime.h"
#include "util/network/fake_backoff_clock.h"
#include "util/network/loopback_fixture.h"

namespace quarn::test_support {

class FakeRealtimeClock final : public RealtimeClock {
 public:
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(double seconds) override { advance(seconds); }
  // A stop that came before the wait ends it without moving the clock.
  bool wait_unless_stopped(double seconds, const std::stop_token& stop) override {
    if (stop.stop_requested()) return true;
    advance(seconds);
    return false;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += std::max(0.0, seconds);
  }

 private:
  mutable std::mutex mutex_;
  double now_ = 5000.0;
};

class FeedServiceTest : public LoopbackServiceTest {
 protected:
  local_service::LocalServiceOptions service_options() override {
    auto options = LoopbackServiceTest::service_options();
    options.max_retries = 3;
    options.retry_timeout_seconds = 600;
    options.reconnect_after = std::chrono::seconds(60);
    return options;
  }

  void SetUp() override {
    LoopbackServiceTest::SetUp();
    configure_service_addresses();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.clock = network_clock;
    options.random = [] { return 0.5; };
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    auto network = std::make_shared<NetworkLayer>(options);
    api = std::make_shared<QuarnServerAPI>([] {}, [](const std::string&) {}, false,
                                           QuarnServerAPIOptions{.session = std::make_shared<FixedToken>(token),
                                                                 .network = network,
                                                                 .mode = &QuarnServerAPIMode::gen4()});
    alice = service->user_id("alice@example.com");
  }

  QuarnRealtimeOptions realtime_options() {
    QuarnRealtimeOptions options;
    options.clock = clock;
    options.session = [this] { return std::make_shared<QuarnSession>(session_options()); };
    options.proxies = direct_connection_proxy_source();
    options.random = [] { return 0.5; };
    return options;
  }

  // The requests of one path (any method), in order.
  std::vector<local_service::LoggedRequest> requests_to(const std::string& path) const {
    std::vector<local_service::LoggedRequest> found;
    for (auto& r : service->requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }
  std::size_t count_of(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (auto& r : service->requests()) n += r.method == method && r.path == path;
    return n;
  }
  // The next answers of the long poll (both paths), `times` times (negative: until cleared).
  void poll_answers(local_service::FaultRule rule, int times = 1) {
    rule.times = times;
    for (const char* path : {"/subscribe", "/check"}) {
      rule.path = path;
      service->add_fault(rule);
    }
  }
  // The next request of `method` to `path` is refused with 400 (not retried by the facade).
  void refuse_next(std::string method, std::string path) {
    local_service::FaultRule refused;
    refused.method = std::move(method);
    refused.path = std::move(path);
    refused.status = 400;
    refused.code = "bad_request";
    service->add_fault(refused);
  }
  static local_service::FaultRule json_answer(std::string body, unsigned status = 200) {
    local_service::FaultRule rule;
    rule.method = "GET";
    rule.status = status;
    rule.body = std::move(body);
    rule.content_type = "application/json";
    return rule;
  }

  std::shared_ptr<FakeBackoffClock> network_clock = std::make_shared<FakeBackoffClock>();
  std::shared_ptr<FakeRealtimeClock> clock = std::make_shared<FakeRealtimeClock>();
  std::shared_ptr<QuarnServerAPI> api;
  local_service::Id alice = 0;

};

}  // namespace quarn::test_support
