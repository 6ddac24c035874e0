// For the network tests: the loopback service started in-process on an ephemeral port, its CA
// written as the program's "cacert.pem" in a temporary folder, and one signed-in user.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "local_service/local_service.h"
#include "support/temp_dir.h"
#include "util/network/network_layer.h"
#include "util/network/quarn_session.h"

namespace quarn::test_support {

class LoopbackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<local_service::LocalService>(service_options());
    service->start();
    ca_file = dir.path() / "cacert.pem";
    service->write_ca_file(ca_file);
    service->add_user("alice@example.com", "alice-pw", "Alice");
    token = service->issue_tokens("alice@example.com").access_token;
  }
  void TearDown() override { service->stop(); }

  // How the service is started; a fixture may start it otherwise.
  virtual local_service::LocalServiceOptions service_options() {
    local_service::LocalServiceOptions options;
    options.reconnect_after = std::chrono::milliseconds(300);
    return options;
  }
  QuarnSessionOptions session_options() const {
    QuarnSessionOptions options;
    options.ca_file = ca_file;
    return options;
  }
  // Points the configured API, upload and ping addresses at the service for the rest of the test
  // (so the access token goes to the service's host only).
  void configure_service_addresses() {
    service_addresses_.push_back(
        std::make_unique<ScopedConfigurationOverride>("api.url", ConfigValue(service->api_url())));
    service_addresses_.push_back(
        std::make_unique<ScopedConfigurationOverride>("api.upload_url", ConfigValue(service->upload_url())));
    service_addresses_.push_back(
        std::make_unique<ScopedConfigurationOverride>("api.ping_url", ConfigValue(service->base_url() + "ping")));
  }
  std::string api(const std::string& path) const { return service->api_url() + path; }
  std::string bearer() const { return "Bearer " + token; }
  // The signed-in user's own record, as the network layer asks for it.
  NetworkRequest me() const {
    NetworkRequest r;
    r.target_url = api("users/me");
    r.headers = {{"Authorization", bearer()}};
    r.identifier = std::string(BackoffBudgetIdentifier::USER_INFORMATION);
    return r;
  }

  TempDir dir;
  std::unique_ptr<local_service::LocalService> service;
  std::filesystem::path ca_file;
  std::string token;

 private:
  std::vector<std::unique_ptr<ScopedConfigurationOverride>> service_addresses_;
};

}  // namespace quarn::test_support
