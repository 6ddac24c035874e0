// The long-poll notifier of the loopback service over real HTTPS: polls wake only for their own
// user and stream, positions declared out of date answer the polls waiting at them, the
// never-answer mode keeps polls open past their reconnect time, a quiet poll hears "reconnect"
// before the read timeout the look-up advertises, and a poll whose position the feed no longer
// keeps hears "out_of_date".
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

class NotifierTest : public LongPollTest {
 protected:
  // True when the poll is still unanswered after a short while.
  static bool still_open(std::future<HttpsReply>& poll) {
    return poll.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout;
  }
};

TEST_F(NotifierTest, PollsWakeOnlyForTheirUserAndStream) {
  service->set_reconnect_after(std::chrono::seconds(60));
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  std::string hidden = make_folder("0", "Hidden");
  ASSERT_EQ(send("PUT", "folders/" + hidden, {{"sync_state", "not_synced"}}).status, 200);
  std::string position = now_position();

  auto sync_poll = start_poll(poll_url("subscribe", position, "sync"));
  auto all_poll = start_poll(poll_url("subscribe", position, "all"));
  ASSERT_TRUE(wait_for_waiting(2));

  service->create_folder(bob, kRootId, "Bob's own");  // alice cannot see it
  EXPECT_TRUE(still_open(sync_poll));
  EXPECT_TRUE(still_open(all_poll));

  upload_file(hidden, "outside-the-synced-view.txt", "x");
  EXPECT_EQ(message_of(all_poll.get()), "new_change");
  EXPECT_TRUE(still_open(sync_poll)) << "the synced stream holds no event of an unsynced folder";

  service->upload_file(bob, kRootId, "shared-later.txt", "y");  // still bob's alone
  EXPECT_TRUE(still_open(sync_poll));
  make_folder("0", "Visible");
  EXPECT_EQ(message_of(sync_poll.get()), "new_change");
  EXPECT_TRUE(wait_for_waiting(0));
}

TEST_F(NotifierTest, DeclaringPositionsOutOfDateAnswersTheWaitingPolls) {
  service->set_reconnect_after(std::chrono::seconds(60));
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  std::string old_position = now_position();
  // Events of another user move the stream's end past alice's position without waking her poll.
  service->create_folder(bob, kRootId, "Bob 1");

  auto poll = start_poll(poll_url("subscribe", old_position));
  ASSERT_TRUE(wait_for_waiting(1));
  service->declare_out_of_date();
  EXPECT_EQ(message_of(poll.get()), "out_of_date");

  // The same through the JSON control API, for a poll at the (now older) end.
  std::string position = now_position();
  service->create_folder(bob, kRootId, "Bob 2");
  auto second = start_poll(poll_url("check", position));
  ASSERT_TRUE(wait_for_waiting(1));
  auto control = client->request("POST", service->base_url() + "_control/out_of_date", "{}",
                                 {{"X-Quarn-Control-Key", service->control_key()}, {"Authorization", ""}});
  ASSERT_EQ(control.status, 200) << control.body;
  EXPECT_EQ(message_of(second.get()), "out_of_date");

  // A poll at the end that the declaration made is fine.
  auto fresh = start_poll(poll_url("subscribe", now_position()));
  ASSERT_TRUE(wait_for_waiting(1));
  make_folder("0", "After");
  EXPECT_EQ(message_of(fresh.get()), "new_change");
}

TEST_F(NotifierTest, NeverAnswerKeepsWaitingPollsOpenPastTheirReconnectTime) {
  service->set_reconnect_after(std::chrono::seconds(3));
  std::string position = now_position();
  auto poll = start_poll(poll_url("subscribe", position));
  ASSERT_TRUE(wait_for_waiting(1));
  service->set_notifier_mode(NotifierMode::never_answer);
  EXPECT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::timeout)
      << "the reconnect the poll was given before never comes";
  make_folder("0", "Unheard");
  EXPECT_TRUE(still_open(poll)) << "not even a change is answered";
  EXPECT_EQ(service->waiting_long_polls(), 1u);

  service->set_notifier_mode(NotifierMode::normal);
  EXPECT_EQ(message_of(poll.get()), "new_change");
}

class ShortRetryTimeoutTest : public LongPollTest {
 protected:
  void SetUp() override {
    LocalServiceOptions options = quick_options();
    options.retry_timeout_seconds = 2;
    options.reconnect_after = std::chrono::minutes(10);  // longer than the advertised read timeout
    start_service(std::move(options));
  }
};

TEST_F(ShortRetryTimeoutTest, QuietPollHearsReconnectBeforeTheAdvertisedTimeout) {
  auto lookup = client->request("OPTIONS", api("events?stream_type=sync"));
  ASSERT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.json()["entries"][0]["retry_timeout"], 2);
  // The poll waits far longer than a client would: the answer must come of itself.
  EXPECT_EQ(message_of(start_poll(poll_url("subscribe", now_position()), std::chrono::seconds(60)).get()),
            "reconnect");
}

class ShortRetentionTest : public LongPollTest {
 protected:
  void SetUp() override {
    LocalServiceOptions options = quick_options();
    options.state.event_retention = 3;
    start_service(std::move(options));
  }
};

TEST_F(ShortRetentionTest, APollWhosePositionFallsOutOfTheFeedHearsOutOfDate) {
  service->set_reconnect_after(std::chrono::seconds(60));
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  auto poll = start_poll(poll_url("subscribe", now_position()));
  ASSERT_TRUE(wait_for_waiting(1));
  service->create_folder(bob, kRootId, "Bob 1");
  EXPECT_TRUE(poll.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout)
      << "another user's event leaves the position in the feed";
  for (int i = 2; i <= 4; ++i) service->create_folder(bob, kRootId, "Bob " + std::to_string(i));
  EXPECT_EQ(message_of(poll.get()), "out_of_date");
}

}  // namespace
}  // namespace quarn::local_service::testing
