// The options a caller of the OAuth2 client or the API client passes through to the network
// layer's `request`: the back-off bucket, retries, the deadline, whether a JSON answer is required,
// and a stop token. A value type; any thread.
//
//   client.get_file_info(id, {}, {.identifier = std::string(BackoffBudgetIdentifier::FILE_OPS),
//                                 .automatic_retry = true});
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "util/network/network_layer.h"

namespace quarn {

struct NetworkOptions {
  std::optional<std::string> identifier;  // a BackoffBudgetIdentifier
  bool automatic_retry = false;
  std::optional<double> timeout;  // seconds
  // None: the operation's own default (true unless the operation says otherwise).
  std::optional<bool> requires_json_response;
  bool use_exponential_backoff = true;
  std::stop_token stop;

  // Copies the options into `request`; `default_requires_json` stands where the caller set none.
  void apply_to(NetworkRequest& request, bool default_requires_json) const {
    request.identifier = identifier;
    request.automatic_retry = automatic_retry;
    request.timeout = timeout;
    request.requires_json_response = requires_json_response.value_or(default_requires_json);
    request.use_exponential_backoff = use_exponential_backoff;
    request.stop = stop;
  }
};

// What sends a request: the network layer's `request`, or a plain sender (NetworkController).
class RequestSender {
 public:
  virtual ~RequestSender() = default;
  // Raises what the network layer raises (HttpRequestError kinds, BackoffTimeout).
  virtual HttpResponse request(const NetworkRequest& request) = 0;
};

// Sends through a network layer (owned with this sender, or the shared instance).
class NetworkLayerSender final : public RequestSender {
 public:
  explicit NetworkLayerSender(std::shared_ptr<NetworkLayer> layer) : layer_(std::move(layer)) {}
  HttpResponse request(const NetworkRequest& request) override { return layer_->request(request); }
  NetworkLayer& layer() const { return *layer_; }

  // A sender over NetworkLayer::get_shared_instance().
  static std::shared_ptr<NetworkLayerSender> shared() {
    return std::make_shared<NetworkLayerSender>(
        std::shared_ptr<NetworkLayer>(&NetworkLayer::get_shared_instance(), [](NetworkLayer*) {}));
  }

 private:
  std::shared_ptr<NetworkLayer> layer_;
};

// Whatever holds the access token of the signed-in session; read at the moment of each call.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  virtual std::string access_token() const = 0;
};

}  // namespace quarn
