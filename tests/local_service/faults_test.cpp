// Matching and answers of the loopback service's scripted faults.
#include "local_service/faults.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quarn::local_service {
namespace {

// A request that doesn't match leaves a rule's count untouched, so the two uses of the first rule
// are spent only by the two PUT requests.
TEST(FaultScriptTest, RulesMatchInOrderAndRunOut) {
  FaultScript script;
  // The star also covers further path segments: "/2.0/files/2/content" matches as well as
  // "/2.0/files/1".
  FaultRule twice = FaultRule::from_json({{"method", "PUT"}, {"path", "/2.0/files/*"}, {"times", 2}, {"status", 503}});
  // A count of -1 means the rule never runs out. The query text may stand anywhere in the query,
  // as in "limit=2&stream_type=sync".
  FaultRule forever = FaultRule::from_json({{"path", "/2.0/events"}, {"times", -1}, {"query_contains", "stream_type=sync"}});
  script.add(twice);
  int id = script.add(forever);

  EXPECT_FALSE(script.take("GET", "/2.0/files/1", "").has_value()) << "another method";
  // Methods are compared without regard to case.
  EXPECT_TRUE(script.take("put", "/2.0/files/1", "").has_value());
  EXPECT_TRUE(script.take("PUT", "/2.0/files/2/content", "").has_value());
  EXPECT_FALSE(script.take("PUT", "/2.0/files/1", "").has_value()) << "used up";
  EXPECT_FALSE(script.take("GET", "/2.0/events", "stream_type=all").has_value());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(script.take("GET", "/2.0/events", "limit=2&stream_type=sync"));
  script.remove(id);
  // The used-up rule left the script by itself, so removing the other one empties it.
  EXPECT_EQ(script.size(), 0u);
}

TEST(FaultScriptTest, AnswersCarryTheScriptedParts) {
  // The extra body members are merged into the top level of the error object. The drop and the
  // delay don't change the answer's content but travel beside it as transport settings.
  auto rule = FaultRule::from_json({{"status", 412},
                                    {"code", "sync_state_precondition_failed"},
                                    {"extra_body", {{"failed_preconditions", {"parent_sync_state"}}}},
                                    {"headers", {{"Link", "<https://x/>; rel=\"self\""}}},
                                    {"drop", "mid_body"},
                                    {"delay_ms", 5}});
  HttpResponse r = FaultScript::answer(rule);
  EXPECT_EQ(r.status, 412u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["status"], 412);
  EXPECT_EQ(body["failed_preconditions"][0], "parent_sync_state");
  EXPECT_EQ(r.header("Link"), "<https://x/>; rel=\"self\"");
  EXPECT_EQ(r.transport.drop, TransportFault::Drop::mid_body);
  EXPECT_EQ(r.transport.delay.count(), 5);
  // An unknown drop name is refused while the rule is read, before it can reach a request.
  EXPECT_THROW(FaultRule::from_json({{"drop", "sometimes"}}), std::invalid_argument);

  // Here the rule has no status and changes a normal answer instead of replacing it.
  HttpResponse normal = HttpResponse::json(200, {{"ok", true}});
  FaultScript::modify(FaultRule::from_json({{"content_type", "text/html"}, {"truncate_body", 3}}), normal);
  EXPECT_EQ(normal.header("Content-Type"), "text/html");
  EXPECT_EQ(normal.transport.truncate_body, 3u);
}

TEST(FaultScriptTest, RulesThatCannotBeServedAreRefused) {
  // The status must be a number in the HTTP range: 42 and -1 are too low, 600 is too high, and
  // "503" is text.
  for (const auto& bad : {nlohmann::json{{"times", 0}}, nlohmann::json{{"status", 42}},
                          nlohmann::json{{"status", 600}}, nlohmann::json{{"status", -1}},
                          nlohmann::json{{"status", "503"}}}) {
    EXPECT_THROW(FaultRule::from_json(bad), std::invalid_argument) << bad.dump();
  }
  FaultScript script;
  // This rule is built without from_json, so add() has to check the count itself, and a refused
  // rule must not stay in the script.
  FaultRule never;
  never.times = 0;
  EXPECT_THROW(script.add(never), std::invalid_argument) << "a rule for no request would hit every request";
  EXPECT_EQ(script.size(), 0u);
}

TEST(FaultScriptTest, TokenEndpointErrorsTakeTheOAuthForm) {
  auto rule = FaultRule::from_json({{"status", 400}, {"code", "invalid_grant"}, {"message", "Refresh token has expired"}});
  // The request path picks the form of the body, so one rule can serve both endpoints. The code
  // becomes "error" and the message "error_description", with no other members.
  auto body = nlohmann::json::parse(FaultScript::answer(rule, "/oauth2/token").body);
  EXPECT_EQ(body, (nlohmann::json{{"error", "invalid_grant"}, {"error_description", "Refresh token has expired"}}));

  auto unavailable = FaultScript::answer(FaultRule::from_json({{"status", 503}}), "/oauth2/token");
  // A rule without a code still needs an OAuth error name, and for a 503 it is server_error.
  EXPECT_EQ(nlohmann::json::parse(unavailable.body)["error"], "server_error");
  EXPECT_EQ(unavailable.header("Content-Type"), "application/json");

  auto rest = nlohmann::json::parse(FaultScript::answer(rule, "/2.0/users/me").body);
  EXPECT_EQ(rest["type"], "error");
  EXPECT_EQ(rest["code"], "invalid_grant");
}

}  // namespace
}  // namespace quarn::local_service
