/*
 * Keeps one set of SDK settings for the process behind a mutex and hands out copies, so a caller
 * changes a field by taking a copy, editing it and storing the whole again. The default network
 * reads the same settings at each send, so a new User-Agent applies from the next request on.
 */
#include "quarnsdk/config.h"

#include <mutex>
#include <utility>

#include "quarn_deployment.h"
#include "quarnsdk_internal/network_controller.h"

namespace quarn::quarnsdk {
namespace {

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by config_mutex().
ClientConfig& stored_config() {
  static ClientConfig config{.api_url = std::string(deployment::kApiSite) + "2.0/",
                             .upload_url = std::string(deployment::kUploadSite) + "2.0/",
                             .oauth2_url = std::string(deployment::kApiSite) + "oauth2/",
                             .user_agent = ""};
  return config;
}

// A plain sender that names the SDK's User-Agent.
class DefaultNetwork final : public RequestSender {
 public:
  HttpResponse request(const NetworkRequest& request) override {
    const std::string user_agent = client_config().user_agent;
    if (user_agent.empty()) return sender_.request(request);
    NetworkRequest named = request;
    // Whatever User-Agent the request came with is dropped first, so the configured one replaces
    // it; the work is done on a copy because the caller's request is const.
    remove_http_header(named.headers, "User-Agent");
    named.headers.emplace_back("User-Agent", user_agent);
    return sender_.request(named);
  }

 private:
  NetworkController sender_;
};

}  // namespace

ClientConfig client_config() {
  std::lock_guard lock(config_mutex());
  return stored_config();
}

void set_client_config(ClientConfig config) {
  std::lock_guard lock(config_mutex());
  stored_config() = std::move(config);
}

std::shared_ptr<RequestSender> default_network() {
  static const std::shared_ptr<RequestSender> network = std::make_shared<DefaultNetwork>();
  return network;
}

}  // namespace quarn::quarnsdk
