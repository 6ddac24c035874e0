// Requests and answers as the loopback service's handlers see them, the reply channel through
// which a handler answers (at once, or later from any thread for long polls), and the plan by
// which the service tells the listener how to take a request's body before any of it is read
// (kept, or handed piece by piece to a sink, and up to which size). Values; the reply channel is
// shared between the connection that owns it and the handler that answers it; a body sink is used
// by one thread at a time.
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

#include "local_service/byte_source.h"
#include "local_service/util.h"

namespace quarn::local_service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header named `name`.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// Takes a request body piece by piece as it arrives, in place of holding it whole. Called on the
// connection's thread; an exception ends the request with 500.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void write(std::string_view bytes) = 0;
  // The whole body is in.
  virtual void finish() = 0;
};

struct HttpRequest {
  std::string method;        // as sent, e.g. "GET", "OPTIONS"
  std::string target;        // raw request target
  std::string path;          // percent-decoded path without the query
  std::string query_string;  // raw query (without '?')
  QueryParams query;
  HeaderList headers;
  std::string body;                     // the body; when a sink took it, a copy of a small one
  std::shared_ptr<BodySink> body_sink;  // the sink that took the body, if any
  std::uint64_t body_size = 0;          // bytes of the body as received
  std::string body_sha1;                // their SHA-1 (hex)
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
  // The body in pieces of `trickle_bytes`, one every `trickle_interval`; with `stall_after`, the
  // body stops after that many bytes and the connection stays open, silent.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_interval{0};
  std::optional<std::size_t> stall_after;
};

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is read from here while it is written (large contents); `body` stays empty.
  std::shared_ptr<const ByteSource> content;
  bool close_connection = false;
  TransportFault transport;

  void set_header(std::string name, std::string value);
  void remove_header(std::string_view name);
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }

  // Body labelled exactly "application/json".
  static HttpResponse json(unsigned status, const nlohmann::json& body);
  static HttpResponse text(unsigned status, std::string content_type, std::string body);
  static HttpResponse stream(unsigned status, std::string content_type, std::shared_ptr<const ByteSource> content);
  static HttpResponse empty(unsigned status);
};

// How the listener takes the body of one request, decided from the request's head.
struct BodyPlan {
  std::uint64_t limit = static_cast<std::uint64_t>(-1);  // the largest body taken
  // The answer to a body over the limit: sent at once when the announced length is over it,
  // otherwise as soon as the limit is passed; the connection closes after it.
  HttpResponse too_large = HttpResponse::empty(413);
  std::shared_ptr<BodySink> sink;  // null: the body is kept whole in HttpRequest::body
  // With a sink, a body of at most this many bytes is still copied to HttpRequest::body (for the
  // request log).
  std::size_t copy_up_to = 64 * 1024;
};

// Called on the connection's thread with a request whose head is read (no body yet).
using BodyPlanner = std::function<BodyPlan(const HttpRequest& head)>;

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
