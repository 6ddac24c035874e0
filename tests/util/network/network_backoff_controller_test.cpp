/*
 * Runs the retry controller against a scripted send function and checks how often it sends, what
 * it returns or raises, and what it leaves in the backoff. Each attempt takes the next script
 * entry; a failed one closes the bucket, and the controller sleeps on the fake clock before it
 * tries again. The controller and the test share the clock, the backoff and the script, so the
 * test can read all three afterwards. The last test covers the parsing of the Retry-After header
 * by itself.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/network/fake_backoff_clock.h"
#include "util/network/http_errors.h"
#include "util/network/network_layer.h"
#include "util/network/network_response_error_parser.h"

namespace quarn {
namespace {

using test_support::FakeBackoffClock;

constexpr std::string_view kBucket = BackoffBudgetIdentifier::FILE_OPS;

// The default body is valid JSON and not null, so it also passes where JSON is required.
HttpResponse answer(long status, std::string body = "{}", HttpHeaders headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A send function that plays a script: each entry an answer or a connection failure.
struct ScriptedSend {
  // A string entry is the message of a connection failure, thrown in place of an answer.
  std::deque<std::variant<HttpResponse, std::string>> script;
  int calls = 0;
  HttpResponse operator()(const SessionRequest&) {
    ++calls;
    // A script that has run out keeps answering 200, so an attempt too many shows up in calls and
    // not as an error.
    if (script.empty()) return answer(200);
    // Moved out first, because pop_front destroys the entry.
    auto next = std::move(script.front());
    script.pop_front();
    if (auto* failure = std::get_if<std::string>(&next)) throw HttpConnectionError(*failure);
    return std::get<HttpResponse>(next);
  }
};

// The order of the members matters: they are initialised from top to bottom, and the controller
// needs the backoff and the send function, the backoff the clock.
struct Fixture {
  std::shared_ptr<FakeBackoffClock> clock = std::make_shared<FakeBackoffClock>();
  std::shared_ptr<ExponentialBackoff> backoff =
      std::make_shared<ExponentialBackoff>(BackoffBudget(clock, 1.0, 3600.0, [] { return 0.5; }));
  std::shared_ptr<ScriptedSend> send = std::make_shared<ScriptedSend>();
  // The lambda holds the shared pointer and not a copy of ScriptedSend, so calls and script stay
  // visible to the test.
  NetworkBackoffController controller{[s = send](const SessionRequest& r) { return (*s)(r); }, backoff, 3600};
};

struct ControllerCase {
  std::string name;
  std::vector<std::variant<HttpResponse, std::string>> script;
  bool automatic_retry;
  bool requires_json;
  int expected_calls;
  std::optional<long> expected_status;  // none: the failure is raised
  // 0 after a final success, and also for the 401 and the 403, which do not count as failures; 1
  // when a single failed attempt is handed back.
  int expected_round;
};

TEST(NetworkBackoffControllerTest, RetriesWhatTheAnswerAsksFor) {
  const HttpResponse html = answer(200, "<html><body>Service unavailable</body></html>", {{"Content-Type", "text/html"}});
  const std::vector<ControllerCase> cases = {
      {"401 with automatic retry returns after one attempt", {answer(401)}, true, false, 1, 401, 0},
      {"WWW-Authenticate is never retried", {answer(403, "{}", {{"WWW-Authenticate", "Bearer"}})}, true, false, 1, 403,
       0},
      {"500 retried until an answer succeeds", {answer(500), answer(502), answer(200)}, true, false, 3, 200, 0},
      {"a retryable answer is returned as it is when retries are off", {answer(503)}, false, false, 1, 503, 1},
      {"an HTML 200 where JSON is required is retried", {html, html, answer(200, R"({"id":"1"})")}, true, true, 3, 200,
       0},
      {"a JSON null where JSON is required is retried", {answer(200, "null"), answer(200, "[]")}, true, true, 2, 200, 0},
      {"an HTML 200 is fine when JSON is not required", {html}, true, false, 1, 200, 0},
      {"a connection failure is retried", {std::string("reset"), answer(200)}, true, false, 2, 200, 0},
      {"a connection failure without retries is raised", {std::string("reset")}, false, false, 1, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.send->script.assign(c.script.begin(), c.script.end());
    // Stays empty when the connection failure is raised, which is how it matches a row without a
    // status. An exception of another type is not caught here and fails the test.
    std::optional<long> status;
    try {
      status = f.controller.send_request_with_backoff({}, kBucket, c.automatic_retry, c.requires_json, std::nullopt).status;
    } catch (const HttpConnectionError&) {
    }
    EXPECT_EQ(f.send->calls, c.expected_calls);
    EXPECT_EQ(status, c.expected_status);
    EXPECT_EQ(f.backoff->failure_round(kBucket), c.expected_round);
  }
}

TEST(NetworkBackoffControllerTest, RetryAfterClosesTheBucketAtLeastThatLong) {
  Fixture f;
  // One entry only: the third call below gets the 200 of an empty script.
  f.send->script = {answer(503, "{}", {{"Retry-After", "30"}})};
  EXPECT_EQ(f.controller.send_request_with_backoff({}, kBucket, false, false, std::nullopt).status, 503);
  // The random delay of the failure (at most 1 s here) does not shorten the server's 30 s.
  EXPECT_DOUBLE_EQ(f.backoff->time_until_open(kBucket), 30);
  // A caller that can wait 10 s gives up at once, without sleeping and without sending.
  EXPECT_THROW(f.controller.send_request_with_backoff({}, kBucket, true, false, 10.0), BackoffTimeout);
  EXPECT_TRUE(f.clock->sleeps().empty());
  EXPECT_EQ(f.send->calls, 1);
  // One that can wait a minute sleeps 30 s, then goes through.
  EXPECT_EQ(f.controller.send_request_with_backoff({}, kBucket, true, false, 60.0).status, 200);
  EXPECT_EQ(f.clock->sleeps(), std::vector<double>{30});
}

TEST(NetworkBackoffControllerTest, RetriesStopAtTheDeadline) {
  Fixture f;
  // More failures than the deadline leaves room for, so the script cannot run out into a 200 and
  // end the retries early.
  for (int i = 0; i < 50; ++i) f.send->script.push_back(answer(500));
  // The delays are 1, 2, 4 and 8 s, 15 s in all. The fifth failure asks for 16 s with 5 s left, so
  // the call gives up. A limit counted afresh for each attempt would have allowed that sleep too.
  EXPECT_THROW(f.controller.send_request_with_backoff({}, kBucket, true, false, 20.0), BackoffTimeout);
  double slept = 0;
  for (double s : f.clock->sleeps()) slept += s;
  EXPECT_LT(slept, 20.0);
  // Without this, a controller that never retried would pass as well.
  EXPECT_GT(f.send->calls, 1);
}

// Retries are on and there is no deadline, so nothing but the kind of exception stops a second
// attempt. Neither kind counts as a failure of the bucket, whose round stays 0.
TEST(NetworkBackoffControllerTest, RefusedUrlsAndStoppedRequestsAreNotRetried) {
  for (int kind = 0; kind < 2; ++kind) {
    Fixture f;
    int calls = 0;
    // A controller of its own, since the send function has to throw these exceptions; it shares
    // the fixture's backoff so that the round can be checked.
    NetworkBackoffController controller(
        [&](const SessionRequest&) -> HttpResponse {
          ++calls;
          if (kind == 0) throw BlockedProtocolError("http://example.invalid/");
          throw HttpRequestAborted("stopped");
        },
        f.backoff, 3600);
    EXPECT_THROW(controller.send_request_with_backoff({}, kBucket, true, false, std::nullopt), HttpRequestError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(f.backoff->failure_round(kBucket), 0);
  }
}

// The whole value has to be a number, apart from spaces around it: "10s" and a date give no
// suggestion, while "0" is a suggestion of 0 s. The header is written in lower case here and
// capitalised above, so its name is matched in either form.
TEST(NetworkResponseErrorParserTest, RetryAfterIsADecimalNumberOfSeconds) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"30", 30.0}, {" 2.5 ", 2.5}, {"0", 0.0}, {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"", std::nullopt}, {"10s", std::nullopt}};
  for (const auto& [header, expected] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(NetworkResponseErrorParser::suggested_backoff_time(answer(503, "{}", {{"retry-after", header}})),
              expected);
  }
  EXPECT_EQ(NetworkResponseErrorParser::suggested_backoff_time(answer(503)), std::nullopt);
}

}  // namespace
}  // namespace quarn
