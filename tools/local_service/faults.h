// Scripted faults of the loopback service: per endpoint (method and path), N times or until
// cleared, an answer of the test's choosing (status, error code, context_info, headers,
// content type, raw or HTML body) and/or a misbehaving connection (delay, drop before or in the
// middle of the body, truncated body). Error bodies take the form of the endpoint: the REST error
// object, or {"error", "error_description"} on the OAuth2 token and revoke endpoints. Any thread
// may call any member; mutex_ guards the rules.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/http_message.h"

namespace quarn::local_service {

struct FaultRule {
  // Which requests: method (empty = any) and path (exact, or a prefix when it ends with '*').
  std::string method;
  std::string path;
  std::string query_contains;  // empty = any query
  std::string body_contains;   // empty = any body (a form such as "grant_type=refresh_token")
  int times = 1;               // how many requests it hits (not 0); negative = until cleared
  // The request is still carried out and only its answer is replaced (a lost answer).
  bool after_handling = false;

  // The answer. Without a status, body or HTML the request is answered normally and only the
  // headers, content type and transport below change that answer.
  std::optional<unsigned> status;
  std::string code;
  std::string message;
  nlohmann::json context_info = nullptr;
  nlohmann::json extra_body = nlohmann::json::object();  // more top-level members of the error body
  HeaderList headers;                                    // added or replacing (Retry-After, WWW-Authenticate, Link)
  std::optional<std::string> content_type;               // replaces the answer's content type
  std::optional<std::string> body;                       // a raw body in place of the JSON error
  bool html_body = false;                                // an HTML page in place of the JSON error
  TransportFault transport;
  // The answer is kept, unsent, until FaultScript::release_held() (the request is carried out):
  // a test lets another request overtake this one without guessing how long to wait.
  bool hold = false;

  bool replaces_answer() const { return status.has_value() || body.has_value() || html_body; }
  // Throws std::invalid_argument for a rule that cannot be served (times 0, a status outside
  // 100-599, an unknown drop).
  void validate() const;
  static FaultRule from_json(const nlohmann::json& j);
};

class FaultScript {
 public:
  int add(FaultRule rule);  // validated first
  void remove(int id);
  void clear();
  std::size_t size() const;
  // The first rule that applies to the request, counted as used.
  std::optional<FaultRule> take(const std::string& method, const std::string& path, const std::string& query,
                                const std::string& body = {});

  // Keeps `send` (the sending of a held answer) until release_held().
  void hold(std::function<void()> send);
  // Sends the held answers (the first `at_most` of them), in the order they were held; returns how many.
  std::size_t release_held(std::size_t at_most = SIZE_MAX);
  std::size_t held() const;

  // The fault's own answer (rule.replaces_answer()) to a request for `path`.
  static HttpResponse answer(const FaultRule& rule, const std::string& path = "");
  // Applies the headers, content type and transport of `rule` to an answer.
  static void modify(const FaultRule& rule, HttpResponse& response);

 private:
  struct Entry {
    int id;
    FaultRule rule;
  };
  mutable std::mutex mutex_;  // guards entries_, next_id_, held_
  std::vector<Entry> entries_;
  std::vector<std::function<void()>> held_;
  int next_id_ = 1;
};

}  // namespace quarn::local_service
