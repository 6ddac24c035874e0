/*
 * Turns the outgoing telemetry rows into one compressed request and tells the caller whether they
 * still need sending. send() takes the rows from the store, builds the body and hands it to
 * post(); on success, or when there is no body, it lets the store drop the outgoing file. A false
 * result leaves that file in place, so the next call reads its rows again. send_error_ carries an
 * exception over to later requests until one succeeds.
 */
#include "remote_logging/metrics_sender.h"

#include <zlib.h>

#include <stdexcept>

#include "conf/configuration.h"
#include "log/log.h"
#include "remote_logging/metrics_store.h"
#include "util/network/http_errors.h"
#include "util/network/network_layer.h"

namespace quarn {

namespace {
constexpr long kNotImplemented = 501;
}  // namespace

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // A single deflate() call has to finish the stream, so the buffer is sized up front to zlib's
  // bound for this input plus 32 spare bytes; resize() later trims it to the bytes written.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  // The stream was already ended above, so zlib's memory is freed on this path too.
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(written);
  return out;
}

MetricsSender::MetricsSender(std::shared_ptr<MetricsStore> store, NetworkLayer* network_layer)
    : store_(std::move(store)), network_layer_(network_layer) {}

bool MetricsSender::send(const SendOptions& options) {
  std::optional<std::string> body;
  std::size_t row_count = 0;
  try {
    const std::vector<MetricRow> rows = store_->retrieve_metrics_and_filter_db();
    row_count = rows.size();
    if (rows.empty()) {
      QLOG_DEBUG("No metrics found.  Will skip sending.");
    } else {
      nlohmann::json elements = nlohmann::json::array();
      for (const MetricRow& row : rows) elements.push_back(payload_as_dict(row));
      // Invalid UTF-8 in a row becomes U+FFFD; the default handler would throw and cost the whole
      // batch.
      body = gzip_compress(elements.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    }
  } catch (const std::exception& error) {
    QLOG_ERROR("Metrics Sender was unable to build a metrics payload. Some metrics may be lost.  Exception {}",
               error.what());
    body.reset();
  }
  // No rows and a failed build both end here. A batch that cannot be built is given up because the
  // store moves the live file aside only when no outgoing file exists: a leftover would hold back
  // newer records.
  if (!body) {
    store_->notify_events_sent();
    return true;
  }
  try {
    const long status = post(*body, options);
    if (status == 200 || status == 202) {
      QLOG_DEBUG("Successfully sent {} metrics", row_count);
      store_->notify_events_sent();
      send_error_ = false;
      return true;
    }
    // A status such as 503 leaves send_error_ as it was; only exceptions set it.
    return false;
  } catch (const std::exception& error) {
    QLOG_ERROR("Metrics Sender was unable to send.  Exception {}", error.what());
    send_error_ = true;
    return false;
  }
}

long MetricsSender::post(const std::string& body, const SendOptions& options) {
  const std::string url = Configuration::get_shared_instance().get_string("metrics.collection_url");
  if (url.empty()) return kNotImplemented;
  NetworkRequest request;
  request.communication_method = CommunicationMethod::POST;
  request.target_url = url;
  request.headers = {{"Content-Encoding", "gzip"}};
  request.content_type = "application/json";
  request.data = body;
  request.log_parameters = send_error_;
  request.identifier = std::string(BackoffBudgetIdentifier::REMOTE_LOGGING);
  request.automatic_retry = false;
  request.timeout = options.timeout;
  request.stop = options.stop;
  try {
    NetworkLayer& layer = network_layer_ != nullptr ? *network_layer_ : NetworkLayer::get_shared_instance();
    return layer.request(request).status;
  } catch (const HttpRequestError& error) {
    QLOG_WARNING("Network error. Failed to send metrics due to exception: {}", error.what());
    send_error_ = true;
    return kNotImplemented;
  }
}

}  // namespace quarn
