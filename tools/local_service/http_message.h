// Requests and answers as the loopback service's handlers see them, and the reply channel through
// which a handler answers (at once, or later from any thread for long polls). Values; the reply
// channel is shared between the connection that owns it and the handler that answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/util.h"

namespace quarn::local_service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header named `name`.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;        // as sent, e.g. "GET", "OPTIONS"
  std::string target;        // raw request target
  std::string path;          // percent-decoded path without the query
  std::string query_string;  // raw query (without '?')
  QueryParams query;
  HeaderList headers;
  std::string body;
  std::uint64_t connection_id = 0;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::optional<std::string> param(std::string_view key) const { return query_value(query, key); }
};

// How the connection misbehaves while it sends an answer (scripted faults).
struct TransportFault {
  enum class Drop { none, before_response, mid_body };
  std::chrono::milliseconds delay{0};
  Drop drop = Drop::none;
  std::optional<std::size_t> truncate_body;  // send only this many body bytes, announced as the length
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  bool close_connection = false;
  TransportFault transport;

  void set_header(std::string name, std::string value);
  void remove_header(std::string_view name);
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }

  // Body labelled exactly "application/json".
  static HttpResponse json(unsigned status, const nlohmann::json& body);
  static HttpResponse text(unsigned status, std::string content_type, std::string body);
  static HttpResponse empty(unsigned status);
};

// One answer slot of a connection. `send` may be called from any thread, once; later calls are
// ignored. When the connection closes before an answer is sent, the abandon handler runs once
// (on an I/O thread).
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void send(HttpResponse response) = 0;
  virtual void set_abandon_handler(std::function<void()> handler) = 0;
  virtual bool abandoned() const = 0;
};

using RequestHandler = std::function<void(HttpRequest&&, const std::shared_ptr<ReplyChannel>&)>;

}  // namespace quarn::local_service
