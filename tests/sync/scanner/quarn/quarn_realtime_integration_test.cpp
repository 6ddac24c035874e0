// The long-poll notifier against the loopback service over real HTTPS: the server look-up, the
// subscribe and check requests, every row of the reply table, failure counting and the server
// re-lookup, the pause between quick answers, and return_immediately from another thread.
#include "sync/scanner/quarn/quarn_realtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "feed_fixture.h"
#include "local_service/local_service.h"
#include "support/log_capture.h"
#include "sync/core/sync_thread.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using local_service::NotifierMode;
using test_support::LogCapture;

// The position is taken before the folder is created, so in normal mode a wait from it has a
// change to report and ends with NEW_CHANGE. In the other order, waits without a blocking time
// would have nothing to return for.
class QuarnRealtimeTest : public test_support::FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    position = api->get_events("now", 0).quarn_item_json()["next_stream_position"].get<std::string>();
    // Something to report past the position.
    service->create_folder(alice, 0, "Photos");
    // Removes the position read from the log, so the counts in the tests begin with the notifier's
    // own requests.
    service->clear_requests();
  }
  // A new notifier has no server yet: the look-up takes place in its first wait. Tests that need a
  // look-up of their own for each case therefore make a new one each time.
  std::unique_ptr<QuarnRealtime> make() { return std::make_unique<QuarnRealtime>(api, realtime_options()); }

  std::string position;
};

// The first wait looks the server up and subscribes; the second finds the connection open and
// sends a check to the same server. Both carry the position given by the caller, as the notifier
// does not advance it.
TEST_F(QuarnRealtimeTest, NewChangeKeepsTheSubscriptionSoTheNextWaitIsACheck) {
  auto realtime = make();
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  EXPECT_TRUE(realtime->is_open());
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);

  ASSERT_EQ(count_of("OPTIONS", "/2.0/events"), 1u) << "the server is looked up once";
  const auto subscribes = requests_to("/subscribe");
  const auto checks = requests_to("/check");
  ASSERT_EQ(subscribes.size(), 1u);
  ASSERT_EQ(checks.size(), 1u);
  for (const auto& poll : {subscribes[0], checks[0]}) {
    EXPECT_EQ(poll.param("stream_position"), position);
    EXPECT_TRUE(poll.param("channel").has_value()) << "the query of the server's address is kept";
    EXPECT_EQ(poll.header("User-Agent"), NetworkLayer::get_user_agent_string());
    EXPECT_FALSE(poll.header("Authorization").has_value()) << "the long poll carries no token";
  }
  // rfind with a start of 0 can match only at the beginning, so this tests for a prefix: the
  // service's base URL, then "subscribe", then the query kept from the server's address.
  EXPECT_EQ(realtime->subscribe_url().rfind(service->base_url() + "subscribe?", 0), 0u) << realtime->subscribe_url();
  EXPECT_EQ(realtime->maximum_connection_timeout(), 600.0);
}

// The word is compared without regard to case, and the connection stays open as it does after the
// lower-case form.
TEST_F(QuarnRealtimeTest, AMessageInCapitalsCounts) {
  poll_answers(json_answer(R"({"message": "NEW_CHANGE"})"));
  auto realtime = make();
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  EXPECT_TRUE(realtime->is_open());
}

// Every row of the reply table, answered four times in a row (one more than "max_retries"): the
// answer, the connection afterwards, and whether the failures were counted, which shows in the
// next wait looking the server up again.
TEST_F(QuarnRealtimeTest, EveryReplyOfTheTable) {
  FaultRule html;
  html.method = "GET";
  html.status = 200;
  html.html_body = true;
  // The service holds the answer for five seconds while the row that uses this rule allows a
  // blocking time of one, so the caller's bound is reached first.
  FaultRule stalled;
  stalled.method = "GET";
  stalled.transport.delay = std::chrono::seconds(5);
  // The blocking time is passed to each wait of the row and message is what each of them must
  // return. counted tells whether four such answers make the notifier forget its server.
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::optional<double> blocking;
    std::optional<RealtimeMessage> message;
    bool counted;
  };
  // The lambdas refer to the rules above and run later, inside the loop, after the service has
  // been set back to normal. Arranging them here directly would let the rows affect each other.
  const std::vector<Row> rows = {
      {"reconnect", [&] { service->set_notifier_mode(NotifierMode::reconnect); }, std::nullopt,
       RealtimeMessage::RECONNECT, false},
      {"out_of_date", [&] { service->set_notifier_mode(NotifierMode::out_of_date); }, std::nullopt,
       RealtimeMessage::OUT_OF_DATE, false},
      {"a status other than 200", [&] { poll_answers(json_answer(R"({"type": "error"})", 503), 4); }, std::nullopt,
       std::nullopt, false},
      {"an HTML page with 200", [&] { poll_answers(html, 4); }, std::nullopt, std::nullopt, true},
      {"JSON that does not parse", [&] { poll_answers(json_answer("{\"message\": "), 4); }, std::nullopt,
       std::nullopt, true},
      {"empty JSON", [&] { poll_answers(json_answer("{}"), 4); }, std::nullopt, std::nullopt, true},
      {"JSON without a message", [&] { poll_answers(json_answer(R"({"note": "new_change"})"), 4); }, std::nullopt,
       std::nullopt, true},
      {"an unknown word", [&] { poll_answers(json_answer(R"({"message": "hello"})"), 4); }, std::nullopt,
       std::nullopt, true},
      // The caller's blocking time ends these waits while the server still holds them.
      {"a read that the blocking time ends", [&] { poll_answers(stalled, 4); }, 1.0, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service->clear_faults();
    service->set_notifier_mode(NotifierMode::normal);
    service->clear_requests();
    auto realtime = make();
    row.arrange();
    // A blocking time also bounds the pause after a quick answer: such a wait may end without a
    // request.
    for (int waits = 0; requests_to("/subscribe").size() < 4 && waits < 40; ++waits) {
      // The loop counts subscribes that reached the service, not calls, because a wait that ends
      // during a pause sends nothing. The bound of 40 ends the loop if the subscribes never come.
      EXPECT_EQ(realtime->check_for_new_message(position, row.blocking), row.message);
      EXPECT_FALSE(realtime->is_open());
    }
    ASSERT_EQ(requests_to("/subscribe").size(), 4u);
    // Takes away what is left of the row's answers and empties the log, so that the look-up made
    // by the row's first wait is not counted below.
    service->clear_faults();
    service->set_notifier_mode(NotifierMode::normal);
    service->clear_requests();
    EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
    // With max_retries at 3, the fourth counted failure makes the notifier forget the server, and
    // the next wait looks it up again. In the other rows the known server is used and no look-up
    // appears.
    EXPECT_EQ(count_of("OPTIONS", "/2.0/events"), row.counted ? 1u : 0u);
    EXPECT_EQ(requests_to("/subscribe").size(), 1u) << "every outcome but new_change subscribes anew";
  }
}

// Six failures occur before the first check of the look-ups, but as three and three with an answer
// between them, so the limit of three in a row is not exceeded. The later run of four exceeds it.
TEST_F(QuarnRealtimeTest, MoreThanMaxRetriesConsecutiveFailuresLookTheServerUpAgain) {
  FaultRule html;
  html.method = "GET";
  html.status = 200;
  html.html_body = true;
  auto realtime = make();
  poll_answers(html, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
  service->set_notifier_mode(NotifierMode::reconnect);
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::RECONNECT)
      << "an answer resets the count";
  service->set_notifier_mode(NotifierMode::normal);
  poll_answers(html, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  EXPECT_EQ(count_of("OPTIONS", "/2.0/events"), 1u) << "three failures in a row are within max_retries";

  // The last answer was new_change, so the connection is open: the first of these four waits is a
  // check, and the other three subscribe because a failure closes the connection.
  poll_answers(html, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
  EXPECT_EQ(realtime->subscribe_url(), "") << "the server is forgotten";
  service->clear_faults();  // the answers meant for the check that was never sent
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  EXPECT_EQ(count_of("OPTIONS", "/2.0/events"), 2u);
}

// With 600 seconds from the server, a blocking time of 2 gives 2 and one of 900 gives 600. A
// blocking time of 0 means no bound, the same as none at all, and not a wait that ends at once.
TEST_F(QuarnRealtimeTest, TheReadTimeoutIsTheSmallerOfTheServersAndTheBlockingTime) {
  // The reconnect answer ends every wait early, so the timeouts are not waited for. The value is
  // read from the log line written for the request.
  service->set_notifier_mode(NotifierMode::reconnect);
  auto realtime = make();
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {2.0, "timeout 2"}, {std::nullopt, "timeout 600"}, {0.0, "timeout 600"}, {900.0, "timeout 600"}};
  for (const auto& [blocking, expected] : cases) {
    // Made anew for each case, so a line logged for an earlier blocking time cannot satisfy this
    // one. The flag found guards against a run in which no such line was written and nothing was
    // compared.
    LogCapture capture;
    EXPECT_EQ(realtime->check_for_new_message(position, blocking), RealtimeMessage::RECONNECT);
    bool found = false;
    for (const auto& message : capture.messages()) {
      if (message.rfind("Attempting to subscribe/check realtime with url", 0) == 0) {
        found = true;
        EXPECT_NE(message.find(expected), std::string::npos) << message;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(QuarnRealtimeTest, ReturnImmediatelyEndsABlockedWaitWithinASecond) {
  service->set_notifier_mode(NotifierMode::never_answer);
  auto realtime = make();
  std::atomic<bool> returned{false};
  // Starts with a value the wait must not return, so the empty result checked later can only have
  // been stored by the thread.
  std::optional<RealtimeMessage> message = RealtimeMessage::NEW_CHANGE;
  auto thread = std::make_shared<SyncThread>(
      [&] {
        message = realtime->check_for_new_message(position, std::nullopt);
        returned = true;
      },
      "long poll Olvec");
  thread->start();
  ASSERT_TRUE(service->wait_for_request([](const auto& r) { return r.path == "/subscribe"; }, std::chrono::seconds(10)));
  // A logged request is not necessarily held by the service yet. This gives it up to 1000 times 5
  // milliseconds, five seconds in all, to count the long poll as waiting, so that the call below
  // meets a wait that is really blocked.
  for (int i = 0; i < 1000 && service->waiting_long_polls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(service->waiting_long_polls(), 1u);
  const auto asked = std::chrono::steady_clock::now();
  realtime->return_immediately();
  thread->join(Seconds(5));
  ASSERT_TRUE(returned.load());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(message, std::nullopt);
  EXPECT_FALSE(realtime->is_open());

  // The request to return is used up by the wait it ended: the next one runs normally and
  // subscribes, using the server that is already known.
  service->set_notifier_mode(NotifierMode::normal);
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  EXPECT_EQ(requests_to("/subscribe").size(), 2u) << "closed: the next wait subscribes anew";
  EXPECT_EQ(count_of("OPTIONS", "/2.0/events"), 1u) << "a wait ended on purpose is no connection failure";
}

// The request to return is kept until the next wait, which uses it up and ends without sending
// anything. Were it forgotten, a call falling between two waits would have no effect; were it kept
// longer, the last wait here would fail too.
TEST_F(QuarnRealtimeTest, ReturnImmediatelyBetweenWaitsEndsTheNextOneAtOnce) {
  auto realtime = make();
  ASSERT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  realtime->return_immediately();
  EXPECT_FALSE(realtime->is_open());
  service->clear_requests();
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  EXPECT_EQ(requests_to("/subscribe").size(), 1u);
}

// A captive portal that answers every request at once with a page of its own must not make the
// notifier subscribe as fast as round trips allow.
TEST_F(QuarnRealtimeTest, SubscribesStayPacedWhileEveryAnswerIsHtmlAtOnce) {
  FaultRule html;
  html.method = "GET";
  html.status = 200;
  html.html_body = true;
  // With -1 in place of a count the page goes on answering every poll until the faults are
  // cleared.
  poll_answers(html, -1);
  auto realtime = make();
  const double start = clock->monotonic();
  int waits = 0;
  // The clock moves only when the notifier pauses, so without pauses the ten seconds would never
  // pass. The limit of 200 waits ends the loop in that case, and the check after it reports it.
  while (clock->monotonic() - start < 10.0 && waits < 200) {
    EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
    ++waits;
  }
  const auto subscribes = requests_to("/subscribe").size();
  EXPECT_GE(subscribes, 3u);
  // With those pauses the subscribes fall at 0, 1, 3 and 7 seconds. The loop still enters a wait
  // at 7, whose pause of 8 seconds ends at 15 with one more subscribe, hence the upper bound of
  // five.
  EXPECT_LE(subscribes, 5u) << "pauses of 1, 2, 4 and 8 seconds: four subscribes in ten seconds";
  EXPECT_LT(waits, 200);

  // A real answer sets the pause back: the next quick failure waits one second again.
  service->clear_faults();
  // The long pause built up above may still be running. Each wait uses up at most one second of it
  // and returns nothing, so several can pass before a request goes out and brings the answer that
  // resets the pause.
  while (realtime->check_for_new_message(position, 1.0) != RealtimeMessage::NEW_CHANGE) {
  }
  poll_answers(html, 1);
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
  service->clear_faults();
  const double failed_at = clock->monotonic();
  service->clear_requests();
  // A quarter of a second is shorter than the pause of one second, so this wait ends inside the
  // pause and sends nothing.
  EXPECT_EQ(realtime->check_for_new_message(position, 0.25), std::nullopt) << "still pausing";
  EXPECT_TRUE(requests_to("/subscribe").empty());
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  // The wait of 0.25 seconds counts towards the pause, which leaves 0.75 for the next one:
  // together 1.0, not 1.25. The tight tolerance is possible because the fixture's clock moves only
  // by the pauses.
  EXPECT_NEAR(clock->monotonic() - failed_at, 1.0, 1e-9);
}

TEST_F(QuarnRealtimeTest, AServerThatIsNotHttpsOrNotNamedIsNeverPolled) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(service->port()) + "/realtime?channel=x";
  // The first answer is complete apart from its scheme, so the plain HTTP address is the only
  // reason to reject it. It names the service's own port, so a poll sent there in spite of that
  // would be aimed at this service.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"a plain HTTP address", R"({"chunk_size": 1, "entries": [{"url": ")" + plain +
                                   R"(", "retry_timeout": 600, "max_retries": 3}]})"},
      {"no entries", R"({"chunk_size": 0, "entries": []})"},
      {"an entry without retry_timeout", R"({"entries": [{"url": "https://127.0.0.1/x", "max_retries": 3}]})"},
      {"no entries member", R"({"chunk_size": 0})"},
  };
  for (const auto& [name, body] : answers) {
    SCOPED_TRACE(name);
    service->clear_requests();
    FaultRule lookup = json_answer(body);
    // Only the look-up gets the prepared body. Polls would still be answered normally, so an
    // unwanted one would be seen in the log instead of failing unnoticed.
    lookup.method = "OPTIONS";
    lookup.path = "/2.0/events";
    service->add_fault(lookup);
    // A new notifier for each answer makes sure that a look-up takes place and that no server is
    // left over from the row before.
    auto realtime = make();
    LogCapture capture;
    EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
    EXPECT_FALSE(realtime->is_open());
    EXPECT_TRUE(capture.contains("Attempt to get realtime server was not successful"));
    EXPECT_EQ(requests_to("/subscribe").size() + requests_to("/check").size() + requests_to("/realtime").size(), 0u);
  }
  // Here the look-up gets no answer at all. The wait then ends like those above: nothing is
  // returned and no subscribe is sent.
  refuse_next("OPTIONS", "/2.0/events");
  service->clear_requests();
  auto realtime = make();
  EXPECT_EQ(realtime->check_for_new_message(position, std::nullopt), std::nullopt);
  EXPECT_EQ(requests_to("/subscribe").size(), 0u);
}

TEST_F(QuarnRealtimeTest, TheStateDumpShowsTheConnection) {
  auto realtime = make();
  // A notifier that has not waited yet has nothing to list. After a new_change the open connection
  // is the single entry, although the server's address and timeout have been stored as well.
  EXPECT_EQ(debug_get_dirty_subcomponents(*realtime), nlohmann::ordered_json::object());
  ASSERT_EQ(realtime->check_for_new_message(position, std::nullopt), RealtimeMessage::NEW_CHANGE);
  const auto dirty = debug_get_dirty_subcomponents(*realtime);
  EXPECT_TRUE(dirty.contains("_is_open")) << dirty.dump();
  EXPECT_EQ(dirty.size(), 1u) << dirty.dump();
  // The full state, unlike the list of dirty parts, also contains the timeout. Values appear as
  // debug text, so the flag is compared with the text form of true.
  const auto state = debug_get_internal_state(*realtime);
  EXPECT_TRUE(state.contains("_maximum_connection_timeout_in_seconds")) << state.dump();
  EXPECT_EQ(state["_is_open"], debug_text(DebugValue(true))) << state.dump();
}

}  // namespace
}  // namespace quarn
