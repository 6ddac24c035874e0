// Shared by the loopback service's tests: a service started in-process on an ephemeral port (in
// memory, or in a temporary data folder), one signed-in user, and a plain HTTPS client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "local_service/local_service.h"
#include "support/local_service_client.h"
#include "support/temp_dir.h"

namespace quarn::local_service::testing {

using nlohmann::json;
using test_support::HttpsClient;
using test_support::HttpsReply;

inline LocalServiceOptions quick_options() {
  LocalServiceOptions options;
  // Quiet polls answer "reconnect" quickly; tests that wait for a change lengthen this.
  options.reconnect_after = std::chrono::milliseconds(300);
  options.retry_timeout_seconds = 10;
  return options;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start_service(quick_options()); }

  void start_service(LocalServiceOptions options) {
    service = std::make_unique<LocalService>(std::move(options));
    service->start();
    if (!service->state().find_user("alice@example.com")) service->add_user("alice@example.com", "alice-pw", "Alice");
    alice = service->user_id("alice@example.com");
    tokens = service->issue_tokens("alice@example.com");
    client = std::make_unique<HttpsClient>(service->ca_certificate_pem());
    client->set_bearer(tokens.access_token);
  }

  std::string api(const std::string& path) const { return service->api_url() + path; }
  std::string upload(const std::string& path) const { return service->upload_url() + path; }

  HttpsReply get(const std::string& path) { return client->request("GET", api(path)); }
  HttpsReply send(const std::string& method, const std::string& path, const json& body,
                  const HttpsClient::Headers& headers = {}) {
    return client->request(method, api(path), body.dump(), headers);
  }

  // A folder made through the REST API by alice.
  std::string make_folder(const std::string& parent, const std::string& name) {
    auto r = send("POST", "folders", {{"name", name}, {"parent", {{"id", parent}}}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["id"].get<std::string>();
  }

  // A file uploaded through the upload host by alice.
  json upload_file(const std::string& parent, const std::string& name, const std::string& content,
                   const HttpsClient::Headers& extra = {}) {
    const std::string boundary = "boundary-for-tests";
    auto headers = extra;
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    auto r = client->request("POST", upload("files/content"),
                             test_support::multipart_upload_body(
                                 boundary, {{"parent", {{"id", parent}}}, {"name", name}}, content),
                             headers);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["entries"][0] : json();
  }

  std::unique_ptr<LocalService> service;
  Id alice = 0;
  TokenGrant tokens;
  std::unique_ptr<HttpsClient> client;
};

}  // namespace quarn::local_service::testing
