/*
 * Keeps an ordered list of fault rules and turns a matching one into an error answer or a change
 * to a normal answer. A rule comes in through add, often built by from_json; take then picks the
 * first match for a request and uses up one of its hits. The caller passes the copy it gets to
 * answer or modify, which keep no state of their own. Separately, sends can be parked with hold
 * and run later by release_held. The rules and the parked sends share one mutex.
 */
#include "local_service/faults.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "local_service/util.h"

namespace quarn::local_service {
namespace {

bool path_matches(const std::string& pattern, const std::string& path) {
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// The token and revoke endpoints answer errors the OAuth2 way.
bool oauth_endpoint(const std::string& path) { return path.rfind("/oauth2/", 0) == 0; }

}  // namespace

void FaultRule::validate() const {
  if (times == 0) throw std::invalid_argument("times must be positive, or negative for until cleared");
  if (status && (*status < 100 || *status > 599)) throw std::invalid_argument("status must be from 100 to 599");
}

// Missing keys take the defaults given here, so a rule without "times" hits once. A value of the
// wrong type makes the JSON library throw, except where the type is checked first: an extra_body
// or headers that is not an object is skipped.
FaultRule FaultRule::from_json(const nlohmann::json& j) {
  FaultRule r;
  r.method = j.value("method", "");
  r.path = j.value("path", "");
  r.query_contains = j.value("query_contains", "");
  r.body_contains = j.value("body_contains", "");
  r.hold = j.value("hold", false);
  r.times = j.value("times", 1);
  // The range is checked on the 64-bit value, before the conversion to unsigned. Otherwise
  // 4294967496 would wrap to 200 and pass validate.
  if (j.contains("status") && (!j["status"].is_number_integer() || j["status"].get<std::int64_t>() < 100 ||
                               j["status"].get<std::int64_t>() > 599)) {
    throw std::invalid_argument("status must be a number from 100 to 599");
  }
  r.after_handling = j.value("after_handling", false);
  if (j.contains("status")) r.status = j["status"].get<unsigned>();
  r.code = j.value("code", "");
  r.message = j.value("message", "");
  if (j.contains("context_info")) r.context_info = j["context_info"];
  if (j.contains("extra_body") && j["extra_body"].is_object()) r.extra_body = j["extra_body"];
  if (j.contains("headers") && j["headers"].is_object()) {
    // A header value that is not a string is written as its JSON text, so the number 30 becomes
    // "30".
    for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  if (j.contains("content_type")) r.content_type = j["content_type"].get<std::string>();
  if (j.contains("body")) r.body = j["body"].get<std::string>();
  r.html_body = j.value("html_body", false);
  r.transport.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  std::string drop = j.value("drop", "none");
  if (drop == "before_response") r.transport.drop = TransportFault::Drop::before_response;
  else if (drop == "mid_body") r.transport.drop = TransportFault::Drop::mid_body;
  else if (drop != "none") throw std::invalid_argument("drop must be none, before_response or mid_body");
  if (j.contains("truncate_body")) r.transport.truncate_body = j["truncate_body"].get<std::size_t>();
  r.validate();
  return r;
}

int FaultScript::add(FaultRule rule) {
  rule.validate();
  std::lock_guard lock(mutex_);
  // Ids count up from 1 and are not reused after remove or clear, so an old id cannot remove a
  // newer rule.
  int id = next_id_++;
  entries_.push_back(Entry{id, std::move(rule)});
  return id;
}

void FaultScript::remove(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void FaultScript::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t FaultScript::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Rules are tried in the order they were added and an empty condition matches everything, so a
// broad rule added early hides a narrower one behind it until it is used up.
std::optional<FaultRule> FaultScript::take(const std::string& method, const std::string& path,
                                           const std::string& query, const std::string& body) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    FaultRule& r = it->rule;
    if (!r.method.empty() && !iequals(r.method, method)) continue;
    if (!path_matches(r.path, path)) continue;
    if (!r.query_contains.empty() && query.find(r.query_contains) == std::string::npos) continue;
    if (!r.body_contains.empty() && body.find(r.body_contains) == std::string::npos) continue;
    // Copied before the count changes, because the erase below destroys the rule that r refers to.
    FaultRule hit = r;
    // A rule with times 2 drops to 1 on its first hit and is erased on its second; a negative
    // count is left as it is. The erase invalidates the iterator, which is why the loop ends here.
    if (r.times > 0 && --r.times == 0) entries_.erase(it);
    return hit;
  }
  return std::nullopt;
}

void FaultScript::hold(std::function<void()> send) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(send));
}

std::size_t FaultScript::release_held(std::size_t at_most) {
  // The sends are moved out under the lock and run after it is released, so a send may call back
  // into this object without deadlocking. With three held and at_most 2, the first two go out and
  // the third stays.
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    const auto end = held_.begin() + static_cast<std::ptrdiff_t>(std::min(at_most, held_.size()));
    held.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(end));
    held_.erase(held_.begin(), end);
  }
  for (auto& send : held) send();
  return held.size();
}

std::size_t FaultScript::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// The first form that applies wins: raw body, HTML page, OAuth2 error, REST error. The code,
// message and extra_body of the rule count only in the last two.
HttpResponse FaultScript::answer(const FaultRule& rule, const std::string& path) {
  unsigned status = rule.status.value_or(500);
  HttpResponse response;
  if (rule.body) {
    response = HttpResponse::text(status, rule.content_type.value_or("text/plain"), *rule.body);
  } else if (rule.html_body) {
    response = HttpResponse::text(status, rule.content_type.value_or("text/html; charset=utf-8"),
                                  "<html><head><title>Service Unavailable</title></head><body><h1>" +
                                      std::to_string(status) + "</h1><p>The service is not available.</p></body></html>");
  } else if (oauth_endpoint(path)) {
    nlohmann::json body = {{"error", rule.code.empty() ? std::string("server_error") : rule.code},
                           {"error_description", rule.message.empty() ? "Scripted failure" : rule.message}};
    // Merged after the standard members, so extra_body can replace "error" as well as add new
    // ones.
    for (const auto& [k, v] : rule.extra_body.items()) body[k] = v;
    response = HttpResponse::json(status, body);
    if (rule.content_type) response.set_header("Content-Type", *rule.content_type);
  } else {
    nlohmann::json body = {{"type", "error"},
                           {"status", status},
                           {"code", rule.code.empty() ? nlohmann::json(nullptr) : nlohmann::json(rule.code)},
                           {"message", rule.message.empty() ? "Scripted failure" : rule.message},
                           {"request_id", random_hex(8)}};
    if (!rule.context_info.is_null()) body["context_info"] = rule.context_info;
    for (const auto& [k, v] : rule.extra_body.items()) body[k] = v;
    response = HttpResponse::json(status, body);
    if (rule.content_type) response.set_header("Content-Type", *rule.content_type);
  }
  // Applied after the body's form is chosen, so a Content-Type among the rule's headers replaces
  // the one set above.
  for (const auto& [k, v] : rule.headers) response.set_header(k, v);
  response.transport = rule.transport;
  return response;
}

void FaultScript::modify(const FaultRule& rule, HttpResponse& response) {
  for (const auto& [k, v] : rule.headers) response.set_header(k, v);
  // Set after the headers, so here content_type wins over a Content-Type among them. The status
  // and body of the answer stay as they were.
  if (rule.content_type) response.set_header("Content-Type", *rule.content_type);
  response.transport = rule.transport;
}

}  // namespace quarn::local_service
