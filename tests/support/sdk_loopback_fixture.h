// For the service SDK's tests: the loopback service (LoopbackServiceTest) with the SDK's client
// configuration pointed at it for the test (and put back afterwards), a plain sender that trusts
// its CA, the JWT key its application settings hand out, and helpers to read the requests it got.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnsdk/auth.h"
#include "quarnsdk/config.h"
#include "quarnsdk_internal/network_controller.h"
#include "util/network/loopback_fixture.h"
#include "util/network/url_query.h"

namespace quarn::test_support {

class SdkLoopbackTest : public LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    saved_config_ = quarnsdk::client_config();
    quarnsdk::set_client_config({.api_url = service->api_url(),
                                 .upload_url = service->upload_url(),
                                 .oauth2_url = service->base_url() + "oauth2/",
                                 .user_agent = ""});
    http = std::make_shared<QuarnSession>(session_options());
    plain = std::make_shared<NetworkController>(http);
  }
  void TearDown() override {
    quarnsdk::set_client_config(saved_config_);
    LoopbackServiceTest::TearDown();
  }

  // The block of apps/me/settings with the JWT key, key id, passphrase and assertion subject.
  nlohmann::json jwt_settings() { return service->application_settings()["client_settings_v1"]["default"]; }

  quarnsdk::JWTAuthOptions jwt_options(std::shared_ptr<RequestSender> network) {
    nlohmann::json key = jwt_settings();
    return {.client_id = local_service::kDefaultClientId,
            .client_secret = local_service::kDefaultClientSecret,
            .enterprise_id = std::nullopt,
            .jwt_key_id = key["jwt_key_kid"],
            .rsa_private_key_data = key["jwt_private_key"],
            .rsa_private_key_passphrase = key["jwt_private_key_passphrase"],
            .network = std::move(network),
            .network_options = {}};
  }

  std::vector<local_service::LoggedRequest> logged(const std::string& method, const std::string& path) const {
    std::vector<local_service::LoggedRequest> out;
    for (const auto& e : service->requests()) {
      if (e.method == method && e.path == path) out.push_back(e);
    }
    return out;
  }
  // The first value of a form field of a logged body ("" when absent).
  static std::string form_field(const local_service::LoggedRequest& request, const std::string& key) {
    for (const auto& [k, v] : parse_url_query("?" + request.body)) {
      if (k == key) return v;
    }
    return "";
  }
  static std::string base64url_decode(const std::string& text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
      int v = c >= 'A' && c <= 'Z'   ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '-'             ? 62
              : c == '_'             ? 63
                                     : -1;
      if (v < 0) throw std::invalid_argument("not base64url");
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += static_cast<char>((bits >> count) & 0xff);
      }
    }
    return out;
  }

  std::shared_ptr<QuarnSession> http;
  std::shared_ptr<RequestSender> plain;

 private:
  quarnsdk::ClientConfig saved_config_;
};

}  // namespace quarn::test_support
