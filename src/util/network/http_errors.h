// The failures of an HTTP request as the transport and the network layer raise them.
//
// `HttpRequestError` is the family of every failed request (no answer, or an answer that cannot be
// used); callers that retry or report catch it. The kinds below let them tell a socket failure from
// a TLS failure, a timeout, a proxy failure, a body cut short, a request aborted on purpose and an
// answer whose JSON does not parse. Messages name URLs only in their sanitised form.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace quarn {

class HttpRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The class name as the "Got a {} making a request" log line shows it.
  virtual const char* kind() const noexcept { return "RequestException"; }
};

// No connection, or the connection failed while the request or its answer travelled.
class HttpConnectionError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  const char* kind() const noexcept override { return "ConnectionError"; }
};

// The TLS handshake failed, or the peer's certificate is not trusted.
class HttpSSLError : public HttpConnectionError {
 public:
  using HttpConnectionError::HttpConnectionError;
  const char* kind() const noexcept override { return "SSLError"; }
};

// The proxy could not be reached or refused the tunnel.
class HttpProxyError : public HttpConnectionError {
 public:
  using HttpConnectionError::HttpConnectionError;
  const char* kind() const noexcept override { return "ProxyError"; }
};

// A URL of a protocol the program never speaks ("http://"), refused before any connection.
class BlockedProtocolError : public HttpProxyError {
 public:
  explicit BlockedProtocolError(const std::string& url)
      : HttpProxyError("Accessing a url with a forbidden protocol: " + url) {}
  const char* kind() const noexcept override { return "BlockedProtocolError"; }
};

// Nothing moved on the connection for the request's timeout (connecting, sending or receiving).
class HttpTimeout : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  const char* kind() const noexcept override { return "Timeout"; }
};

// The answer's body ended before its announced length ("Connection broken: ...").
class HttpChunkedEncodingError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  const char* kind() const noexcept override { return "ChunkedEncodingError"; }
};

// The caller stopped the request from another thread.
class HttpRequestAborted : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  const char* kind() const noexcept override { return "RequestAborted"; }
};

// An answer labelled as JSON whose body does not parse.
class InvalidJSONResponse : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  const char* kind() const noexcept override { return "InvalidJSONResponse"; }
};

// A back-off bucket that will not open before the caller's deadline. `allowed_after` is the UTC
// time at which the bucket opens.
class BackoffTimeout : public HttpTimeout {
 public:
  BackoffTimeout(const std::string& message, std::chrono::system_clock::time_point allowed_after)
      : HttpTimeout(message), allowed_after_(allowed_after) {}
  const char* kind() const noexcept override { return "BackoffTimeout"; }
  std::chrono::system_clock::time_point allowed_after() const { return allowed_after_; }

 private:
  std::chrono::system_clock::time_point allowed_after_;
};

}  // namespace quarn
