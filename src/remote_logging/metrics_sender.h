// Uploads the outgoing telemetry rows: one gzip-compressed JSON array (every non-ASCII character
// escaped) posted to metrics.collection_url with "Content-Encoding: gzip" and
// "Content-Type: application/json". HTTP 200 and 202 are success; any other status, and a network
// failure (counted as 501), leaves the outgoing file to be sent again.
//
// Used by the scheduler's thread only; `send_error_` is read and written there alone.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "remote_logging/aggregated_metrics.h"

namespace quarn {

class MetricsStore;
class NetworkLayer;

// The gzip form of `data`, made in memory. Throws std::runtime_error when zlib fails.
std::string gzip_compress(std::string_view data);

class MetricsSender {
 public:
  // `network_layer`: none for the shared one.
  explicit MetricsSender(std::shared_ptr<MetricsStore> store, NetworkLayer* network_layer = nullptr);

  struct SendOptions {
    std::optional<double> timeout;  // seconds for the whole post; none: the network layer's default
    std::stop_token stop;           // ends a post in flight
  };
  // True when the rows went out or there was nothing to send; false when they should be sent again.
  bool send(const SendOptions& options);
  bool send() { return send(SendOptions{}); }

  MetricsStore& store() { return *store_; }

 private:
  // The HTTP status of the post; 501 for a network failure or no address.
  long post(const std::string& body, const SendOptions& options);

  std::shared_ptr<MetricsStore> store_;
  NetworkLayer* network_layer_;
  bool send_error_ = false;
};

}  // namespace quarn
