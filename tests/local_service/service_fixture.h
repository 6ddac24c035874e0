// Shared by the loopback service's tests: a service started in-process on an ephemeral port (in
// memory, or in a temporary data folder), one signed-in user, and a plain HTTPS client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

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
    if (!service->state().accounts().find_user("alice@example.com")) service->add_user("alice@example.com", "alice-pw", "Alice");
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

// Long polls as the client sends them: the notification server's URL that OPTIONS events names,
// with its path replaced by "subscribe" or "check", each poll on a client and thread of its own.
class LongPollTest : public ServiceTest {
 protected:
  std::string now_position() {
    auto r = get("events?stream_position=now&stream_type=all&limit=0");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["next_stream_position"];
  }

  std::string poll_url(const std::string& path, const std::string& position, const std::string& stream_type = "sync",
                       HttpsClient* as = nullptr) {
    auto r = (as ? as : client.get())->request("OPTIONS", api("events?stream_type=" + stream_type));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = r.json()["entries"][0]["url"];
    return service->base_url() + path + "?" + url.substr(url.find('?') + 1) + "&stream_position=" + position;
  }

  std::future<HttpsReply> start_poll(const std::string& url,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return std::async(std::launch::async, [ca = service->ca_certificate_pem(), url, timeout] {
      HttpsClient poller(ca);
      return poller.request("GET", url, "", {}, timeout);
    });
  }

  bool wait_for_waiting(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (service->waiting_long_polls() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static std::string message_of(const HttpsReply& r) {
    if (r.status != 200) return "status " + std::to_string(r.status) + " " + r.error;
    return r.json()["message"];
  }
};

}  // namespace quarn::local_service::testing
