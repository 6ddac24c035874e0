// The errors of the service SDK: the base `QuarnException`, a refused or unreadable token request
// (`QuarnOAuthException`) and an error answer of the API (`QuarnAPIException`, status >= 400).
// Failures of the network itself (HttpRequestError kinds, BackoffTimeout) are not wrapped: they
// reach the SDK's callers as the network raised them. Messages never hold tokens, keys or secrets.
// Value types; any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace quarn::quarnsdk {

class QuarnException : public std::runtime_error {
 public:
  explicit QuarnException(const std::string& message);
};

// A token request (or a revocation) that the service refused, or whose answer cannot be read.
class QuarnOAuthException : public QuarnException {
 public:
  QuarnOAuthException(long status, std::string message, std::string url, std::string method);

  long status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }

 private:
  long status_;
  std::string message_;
  std::string url_;
  std::string method_;
};

// An error answer of the API: its status and, from its JSON body when it has one, its code,
// message and request id.
class QuarnAPIException : public QuarnException {
 public:
  QuarnAPIException(long status, std::string code, std::string message, std::string request_id, std::string url,
                    std::string method);

  long status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& request_id() const { return request_id_; }
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }

 private:
  long status_;
  std::string code_;
  std::string message_;
  std::string request_id_;
  std::string url_;
  std::string method_;
};

}  // namespace quarn::quarnsdk
