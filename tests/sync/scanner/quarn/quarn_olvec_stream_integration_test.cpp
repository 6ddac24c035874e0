// The event feed's reader against the loopback service over real HTTPS: paging while pages are
// full, de-duplication by the last 512 event ids, ignored types, lock and control entries, reset
// to "now" (also while a page read is under way on another thread), stop, and entries the feed
// cannot read.
#include "sync/scanner/quarn/quarn_olvec_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "feed_fixture.h"
#include "local_service/event_store.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "support/log_capture.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/core/sync_thread.h"
#include "util/item_type.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using local_service::NotifierMode;
using test_support::LogCapture;

// Streams made here start at the position taken in SetUp unless a test passes its own. Whatever
// the base fixture put into the feed is therefore not read, while everything a test adds before
// its first read is.
class QuarnOlvecStreamTest : public test_support::FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    // now() is itself a read of the events endpoint, so the log is cleared after it. In the other
    // order, a test that counts page reads would find one too many.
    start = now();
    service->clear_requests();
  }
  // Asks for position "now" with limit 0, so the reply is used for its next_stream_position alone.
  // Each call adds a request to the service's log, which matters where a test looks at the log
  // afterwards.
  std::string now() { return api->get_events("now", 0).quarn_item_json()["next_stream_position"].get<std::string>(); }
  // The limit is the page size, and a page with that many entries counts as full. Tests pass 2 or
  // 3 to get a full page out of a few folders. Without a position the stream begins at start.
  std::unique_ptr<QuarnOlvecStream> make(int limit = 200, std::optional<std::string> position = std::nullopt) {
    auto builder = std::make_shared<Gen4QuarnNativeStateBuilder>(QuarnNativeID("0", QuarnNativeItemType::FOLDER));
    // The lambda captures the fixture and reads alice when it is called, so the fixture has to
    // outlive every stream built here. Streams are locals of the test bodies, which keeps that
    // order.
    auto native_states = std::make_shared<QuarnOlvecNativeStateSource>(
        builder, [this] { return std::optional<std::string>(std::to_string(alice)); });
    return std::make_unique<QuarnOlvecStream>(api, position ? position : start, native_states,
                                              QuarnOlvecStreamOptions{limit, realtime_options()});
  }
  // A group-membership entry: cheap to make by the hundred, read without the native-state builder.
  static nlohmann::json membership(const nlohmann::json& event_id, std::string event_type = "GROUP_ADD_USER") {
    nlohmann::json entry = {{"type", "event"},
                            {"event_type", std::move(event_type)},
                            {"source",
                             {{"type", "group_membership"},
                              {"id", "m-1"},
                              {"user", {{"id", "11"}}},
                              {"group", {{"id", "22"}}}}}};
    // A null id leaves the key out altogether instead of sending a JSON null, which gives the
    // duplicates test its entries without an id.
    if (!event_id.is_null()) entry["event_id"] = event_id;
    return entry;
  }
  // Every event until no page is pending; the stream's notifier is asked at most once.
  static std::vector<OlvecFeedEvent> drain(QuarnOlvecStream& stream) {
    std::vector<OlvecFeedEvent> all;
    // The read comes before the question: with the check at the top, a stream that has no page
    // pending would not be read at all. Events are moved out because each read hands over its own
    // list.
    do {
      auto read = stream.get_events(1.0);
      for (auto& e : read.events) all.push_back(std::move(e));
    } while (stream.has_pending_events());
    return all;
  }
  // Keeps the order of the feed. Control events are skipped, and an event without an id appears as
  // "-", so it still takes up a place in the list and can be counted.
  static std::vector<std::string> ids_of(const std::vector<OlvecFeedEvent>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) {
      if (const auto* typed = std::get_if<QuarnOlvecEventPtr>(&e)) ids.push_back((*typed)->event_id().value_or("-"));
    }
    return ids;
  }
  // Both paths are needed: a wait on a closed connection subscribes and a wait on an open one
  // checks. Page reads and the server look-up are not included.
  std::size_t polls() const { return requests_to("/subscribe").size() + requests_to("/check").size(); }

  std::string start;
};

// Three folders with a limit of 3 fill the page exactly, so the stream cannot tell that nothing
// follows. The second call reads at once, finds an empty page and clears the pending state; the
// third has to wait on the notifier again.
TEST_F(QuarnOlvecStreamTest, AFullPageIsFollowedAtOnceByTheNextOne) {
  for (int i = 0; i < 3; ++i) service->create_folder(alice, 0, "f" + std::to_string(i));
  auto stream = make(3);
  auto first = stream->get_events(std::nullopt);
  EXPECT_FALSE(first.realtime_out_of_date);
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_TRUE(stream->has_pending_events()) << "a page filled to the limit";
  EXPECT_EQ(polls(), 1u);
  const auto& folder = std::get<QuarnOlvecEventPtr>(first.events[0]);
  EXPECT_EQ(folder->class_name(), "QuarnItemOlvecEvent");
  // The native state and the sequence id are reached through the derived type. The two asserts
  // stop the test before a null pointer is dereferenced.
  const auto* item = dynamic_cast<const QuarnItemOlvecEvent*>(folder.get());
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->native_state(), nullptr);
  EXPECT_EQ(item->native_state()->name(), "f0");
  EXPECT_TRUE(item->sequence_id().has_value());

  auto second = stream->get_events(std::nullopt);
  EXPECT_TRUE(second.events.empty());
  EXPECT_EQ(polls(), 1u) << "read without a long poll";
  EXPECT_FALSE(stream->has_pending_events());
  EXPECT_EQ(second.stream_position, now());

  // The feed is at its end and the next call has no blocking time. The service is told to answer
  // reconnect so that the call returns without a new change.
  service->set_notifier_mode(NotifierMode::reconnect);
  auto third = stream->get_events(std::nullopt);
  EXPECT_TRUE(third.events.empty());
  EXPECT_EQ(polls(), 2u) << "a short page sends the next call to the notifier";
}

// 200 entries equal the default limit of make(), so one more read is needed to learn that the feed
// is at its end. The loop index serves as the window, which makes the last entry recognisable by
// 199.
TEST_F(QuarnOlvecStreamTest, TwoHundredEntriesThenAnEmptyPageLeaveTheStreamWaiting) {
  for (int i = 0; i < 200; ++i) service->append_control_entry(alice, "2024-03-05T07:00:00Z", i);
  auto stream = make();
  auto page = stream->get_events(std::nullopt);
  ASSERT_EQ(page.events.size(), 200u);
  EXPECT_EQ(std::get<QuarnControlEvent>(page.events[199]).window, 199);
  EXPECT_TRUE(stream->has_pending_events());
  EXPECT_TRUE(stream->get_events(std::nullopt).events.empty());
  EXPECT_FALSE(stream->has_pending_events());
  // One read for the full page and one for the empty page. The method matters here and in the loop
  // below, because the notifier's server look-up is an OPTIONS request on the same path.
  const auto reads = count_of("GET", "/2.0/events");
  ASSERT_EQ(reads, 2u);
  for (const auto& r : requests_to("/2.0/events")) {
    if (r.method == "GET") {
      EXPECT_EQ(r.param("limit"), "200");
      EXPECT_EQ(r.param("stream_type"), "sync");
    }
  }
}

// After "x" and o1 to o511 the memory holds 512 ids, so the second "x" is dropped. o512 is the
// 513th distinct id and displaces the oldest, so the third "x" passes. This also shows that a
// dropped duplicate does not renew its id: if it did, o512 would displace o1 and the third "x"
// would be lost.
TEST_F(QuarnOlvecStreamTest, DuplicatesAreDroppedWhileTheirIdIsAmongTheLast512) {
  service->append_raw_entry(alice, membership("x"));
  for (int i = 1; i <= 511; ++i) service->append_raw_entry(alice, membership("o" + std::to_string(i)));
  service->append_raw_entry(alice, membership("x"));     // 511 others since: a duplicate
  service->append_raw_entry(alice, membership("o512"));  // pushes "x" out
  service->append_raw_entry(alice, membership("x"));     // new again
  service->append_raw_entry(alice, membership(nullptr));
  service->append_raw_entry(alice, membership(nullptr));  // without an id: never a duplicate
  // The 517 entries do not fit into a page of 500, so the second "x", at index 512, arrives on the
  // second page. The remembered ids have to last from one page to the next.
  auto stream = make(500);
  const auto ids = ids_of(drain(*stream));
  // The terms are the first "x", o1 to o511, o512, the "x" that is new again, and the two entries
  // without an id. Since "x" sits at index 0, the index of each "o" entry equals its number.
  ASSERT_EQ(ids.size(), 1u + 511u + 1u + 1u + 2u);
  EXPECT_EQ(ids.front(), "x");
  EXPECT_EQ(ids[511], "o511");
  EXPECT_EQ(ids[512], "o512");
  EXPECT_EQ(ids[513], "x");
  EXPECT_EQ(ids[514], "-");
  EXPECT_EQ(ids[515], "-");
}

// The id "p" comes first with an ignored type and then with one that counts. The type has to be
// tested before the id is remembered, or the second entry would be taken for a duplicate and lost.
TEST_F(QuarnOlvecStreamTest, IgnoredTypesAreDroppedWithoutRememberingTheirIds) {
  service->append_raw_entry(alice, membership("p", "ITEM_PREVIEW"));
  service->append_raw_entry(alice, membership("d", "ITEM_DOWNLOAD"));
  service->append_raw_entry(alice, membership("p"));
  service->append_raw_entry(alice, membership("q", "SOMETHING_NEW"));  // unknown types pass
  auto stream = make();
  const auto events = drain(*stream);
  ASSERT_EQ(ids_of(events), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(std::get<QuarnOlvecEventPtr>(events[0])->class_name(), "QuarnGroupMembershipOlvecEvent");
  EXPECT_EQ(std::get<QuarnOlvecEventPtr>(events[1])->event_type(), "SOMETHING_NEW");
}

TEST_F(QuarnOlvecStreamTest, LockEventsCarrySequenceIdsZeroAndOne) {
  const auto file = service->upload_file(alice, 0, "report.txt", "r");
  const local_service::Id file_id = std::stoll(file["id"].get<std::string>());
  // Taken between the upload and the lock, so that the stream made below starts after the upload's
  // own event.
  const std::string after_upload = now();
  service->lock(alice, file_id);
  service->unlock(alice, file_id);
  // The membership entry serves as a shell: its source is replaced by a lock on a file, so the
  // event type is what sets this entry apart from the real lock events.
  auto raw = membership("odd", "LOCK_UPDATE");
  raw["source"] = {{"type", "lock"}, {"id", "9"}, {"created_by", {{"id", "1"}}}, {"file", {{"id", "5"}}}};
  service->append_raw_entry(alice, raw);

  auto stream = make(200, after_upload);
  LogCapture capture;
  const auto events = drain(*stream);
  // These pointers refer to objects owned by the list of events, which must stay alive and
  // unchanged while they are used.
  std::vector<const QuarnItemOlvecEvent*> locks;
  for (const auto& e : events) {
    const auto& typed = std::get<QuarnOlvecEventPtr>(e);
    if (typed->source_type() == "lock") locks.push_back(dynamic_cast<const QuarnItemOlvecEvent*>(typed.get()));
  }
  // Three entries have a lock as their source but two arrive. The one with the unknown type is
  // dropped and leaves the log line checked at the end.
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]->event_type(), "LOCK_CREATE");
  EXPECT_EQ(locks[0]->sequence_id(), 0);
  EXPECT_EQ(locks[1]->event_type(), "LOCK_DESTROY");
  EXPECT_EQ(locks[1]->sequence_id(), 1);
  for (const auto* lock : locks) {
    ASSERT_NE(lock->native_state(), nullptr);
    // The native state of a lock event describes the locked file, not the lock: its id is the
    // file's id with the type FILE.
    EXPECT_EQ(lock->native_state()->native_id(), NativeID(QuarnNativeID(file["id"].get<std::string>(), ItemType::FILE)));
    ASSERT_TRUE(lock->native_state()->lock_state().has_value());
  }
  // Both events carry a lock state, the destroying one too. The owner is compared on the created
  // lock alone.
  EXPECT_EQ(locks[0]->native_state()->lock_state()->owner_id, std::to_string(alice));
  EXPECT_TRUE(capture.contains("unknown lock event type LOCK_UPDATE ignored"));
}

// 07:00 at an offset of +02:00 is 05:00 in UTC. A start time that does not parse does not cost the
// entry: it arrives with its window intact and the time of reading in place of its own.
TEST_F(QuarnOlvecStreamTest, ControlEntriesWithTheirStartTimeInUtcOrNowWhenItDoesNotParse) {
  service->append_control_entry(alice, "2024-03-05T07:00:00+02:00", 7200);
  service->append_control_entry(alice, "the fifth of March", 60);
  auto stream = make();
  LogCapture capture;
  // The two clock readings enclose the drain, so the substituted time must lie between them. They
  // are cut to microseconds for the comparison, because a finer "before" could exceed a start time
  // taken within the same microsecond.
  const auto before = std::chrono::system_clock::now();
  const auto events = drain(*stream);
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(events.size(), 2u);
  const auto& good = std::get<QuarnControlEvent>(events[0]);
  EXPECT_EQ(good.event_type, "GATv2");
  EXPECT_EQ(format_olvec_time(good.start_time), "2024-03-05T05:00:00");
  EXPECT_EQ(good.window, 7200);
  const auto& bad = std::get<QuarnControlEvent>(events[1]);
  EXPECT_GE(bad.start_time, std::chrono::time_point_cast<std::chrono::microseconds>(before));
  EXPECT_LE(bad.start_time, std::chrono::time_point_cast<std::chrono::microseconds>(after));
  EXPECT_EQ(bad.window, 60);
  EXPECT_TRUE(capture.contains("Problem calculating the created at time for an Olvec event."));
}

// The entries fail in different ways: a missing window, an array instead of an object, a sequence
// id that is text, a source of type web_link, and a type that is neither an event nor a control
// event.
TEST_F(QuarnOlvecStreamTest, EntriesTheFeedCannotReadAreDroppedAndTheRestArrive) {
  auto no_window = nlohmann::json{{"type", "control_event"}, {"event_type", "GATv2"}, {"start_time", "2024-03-05"}};
  auto not_a_map = nlohmann::json::array({1, 2});
  auto bad_sequence = membership("s");
  bad_sequence["source"] = {{"type", "folder"}, {"id", "3"}, {"sequence_id", "three"}};
  auto foreign = membership("w");
  foreign["source"]["type"] = "web_link";
  auto not_event = membership("n");
  not_event["type"] = "something_else";
  // The readable entry goes in last, so it arrives only if none of the entries before it ends the
  // reading of the page.
  for (const auto& entry : {no_window, not_a_map, bad_sequence, foreign, not_event, membership("ok")}) {
    service->append_raw_entry(alice, entry);
  }
  auto stream = make();
  LogCapture capture;
  EXPECT_EQ(ids_of(drain(*stream)), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(capture.contains("Dropping an Olvec entry that could not be read"));
}

// The full first page leaves another one pending. A refused read must keep both the position and
// that pending state, so the next call repeats the same read and still finds the folder "late".
TEST_F(QuarnOlvecStreamTest, AFailedPageReadIsRepeatedOnTheNextCall) {
  for (int i = 0; i < 2; ++i) service->create_folder(alice, 0, "f" + std::to_string(i));
  auto stream = make(2);
  ASSERT_EQ(stream->get_events(std::nullopt).events.size(), 2u);
  const auto position = stream->stream_position();
  service->create_folder(alice, 0, "late");
  refuse_next("GET", "/2.0/events");
  auto failed = stream->get_events(std::nullopt);
  EXPECT_TRUE(failed.events.empty());
  EXPECT_EQ(failed.stream_position, position);
  EXPECT_TRUE(stream->has_pending_events());
  // Comparing the count before and after shows that the repeated read goes straight to the feed,
  // without a wait on the notifier in between.
  const auto polls_before = polls();
  EXPECT_EQ(stream->get_events(std::nullopt).events.size(), 1u);
  EXPECT_EQ(polls(), polls_before);
}

TEST_F(QuarnOlvecStreamTest, ResetMovesToNowAndAFailedResetChangesNothing) {
  service->create_folder(alice, 0, "skipped");
  auto stream = make();
  stream->reset();
  EXPECT_EQ(stream->stream_position(), now());
  EXPECT_FALSE(stream->has_pending_events());
  const auto reset_read = requests_to("/2.0/events").back();
  EXPECT_EQ(reset_read.param("stream_position"), "now");
  EXPECT_EQ(reset_read.param("limit"), "0");

  service->set_notifier_mode(NotifierMode::reconnect);
  EXPECT_TRUE(stream->get_events(std::nullopt).events.empty()) << "the events before the reset are never read";

  // The folder "later" moves the end of the feed past this position. A reset that went through in
  // spite of the refused request would therefore show up as a changed position.
  const auto position = stream->stream_position();
  refuse_next("GET", "/2.0/events");
  service->create_folder(alice, 0, "later");
  EXPECT_THROW(stream->reset(), QuarnAPIFailure);
  EXPECT_EQ(stream->stream_position(), position);
}

// The page is requested before the reset and answered after it. Its three entries fill the limit
// of 3, so if it were accepted it would deliver old events, move the position back and leave a
// page pending.
TEST_F(QuarnOlvecStreamTest, AResetWhileAPageIsReadIsNotUndoneByThatPage) {
  for (int i = 0; i < 3; ++i) service->create_folder(alice, 0, "f" + std::to_string(i));
  auto stream = make(3);
  FaultRule slow;
  slow.method = "GET";
  slow.path = "/2.0/events";
  // Limits the delay to the page read. The reset also reads this path, but with limit 0, so it is
  // answered without the three seconds of delay.
  slow.query_contains = "limit=3";
  slow.transport.delay = std::chrono::milliseconds(3000);
  service->add_fault(slow);
  OlvecEventsRead read;
  // The reader thread sets done while the test thread may be looking at it, hence the atomic. The
  // plain variable read is examined only after the join and the check of done.
  std::atomic<bool> done{false};
  auto reader = std::make_shared<SyncThread>(
      [&] {
        read = stream->get_events(std::nullopt);
        done = true;
      },
      "long poll Olvec");
  reader->start();
  // The reset must not start before the page request has reached the service; otherwise the two
  // would not overlap.
  ASSERT_TRUE(service->wait_for_request(
      [](const auto& r) { return r.method == "GET" && r.path == "/2.0/events" && r.param("limit") == "3"; },
      std::chrono::seconds(10)));
  // Puts the end of the feed beyond the delayed page, so the position the page would set differs
  // from the one the reset sets.
  service->create_folder(alice, 0, "after the reset");
  stream->reset();
  const auto reset_position = stream->stream_position();
  EXPECT_FALSE(done.load()) << "the page read is still under way";
  reader->join(Seconds(10));
  ASSERT_TRUE(done.load());
  EXPECT_TRUE(read.events.empty()) << "a page read before the reset is dropped";
  EXPECT_EQ(stream->stream_position(), reset_position);
  EXPECT_EQ(read.stream_position, reset_position);
  EXPECT_FALSE(stream->has_pending_events());
}

TEST_F(QuarnOlvecStreamTest, AfterStopNothingIsSent) {
  service->create_folder(alice, 0, "x");
  auto stream = make();
  stream->stop();
  // Cleared after stop, so the empty log checked below speaks for get_events alone. The position
  // stays at start although a folder is waiting to be read.
  service->clear_requests();
  auto read = stream->get_events(std::nullopt);
  EXPECT_FALSE(read.realtime_out_of_date);
  EXPECT_TRUE(read.events.empty());
  EXPECT_EQ(read.stream_position, start);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(stream->is_stopped());
}

// The read has no blocking time and the server never answers, so within the time allowed only stop
// can end it.
TEST_F(QuarnOlvecStreamTest, StopEndsABlockedReadWithinASecond) {
  service->set_notifier_mode(NotifierMode::never_answer);
  auto stream = make();
  std::atomic<bool> done{false};
  auto reader = std::make_shared<SyncThread>(
      [&] {
        stream->get_events(std::nullopt);
        done = true;
      },
      "long poll Olvec");
  reader->start();
  ASSERT_TRUE(service->wait_for_request([](const auto& r) { return r.path == "/subscribe"; }, std::chrono::seconds(10)));
  // Real time is measured here, starting just before stop. Waiting for the subscribe request first
  // makes sure that the read had reached the notifier by then.
  const auto asked = std::chrono::steady_clock::now();
  stream->stop();
  reader->join(Seconds(5));
  EXPECT_TRUE(done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

// While cloud items are held the feed is read with a short blocking time; a long poll that this
// bound ends while the server still holds it is no failure, so no growing pause follows.
TEST_F(QuarnOlvecStreamTest, LongPollsEndedByTheCallersBoundAreNoFailures) {
  service->set_notifier_mode(NotifierMode::never_answer);
  auto stream = make();
  // The fixture's clock stands still while the polls wait in real time and moves on when the
  // notifier pauses. An exact comparison is therefore enough to reveal a pause.
  const double before = clock->monotonic();
  constexpr std::size_t kWaits = 5;
  for (std::size_t i = 0; i < kWaits; ++i) EXPECT_TRUE(stream->get_events(1.0).events.empty());
  EXPECT_EQ(polls(), kWaits) << "every wait reached the notification server";
  EXPECT_EQ(clock->monotonic(), before) << "no pause between the waits";
  // Five waits are more than the three failures in a row that the notifier accepts. Had they been
  // counted as failures, a second look-up would be in the log.
  EXPECT_EQ(count_of("OPTIONS", "/2.0/events"), 1u) << "no connection failure made the server be looked up again";

  service->set_notifier_mode(NotifierMode::normal);
  service->create_folder(alice, 0, "arrives at once");
  EXPECT_FALSE(stream->get_events(1.0).events.empty());
  EXPECT_EQ(clock->monotonic(), before);
}

TEST_F(QuarnOlvecStreamTest, TheNotifiersOutOfDateReachesTheCaller) {
  service->set_notifier_mode(NotifierMode::out_of_date);
  auto stream = make();
  auto read = stream->get_events(std::nullopt);
  EXPECT_TRUE(read.realtime_out_of_date);
  EXPECT_TRUE(read.events.empty());
}

TEST_F(QuarnOlvecStreamTest, CollaborationInvitationsAffectTheRootOnlyOnceAccepted) {
  const auto bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  const auto team = std::stoll(service->create_folder(bob, 0, "Team")["id"].get<std::string>());
  // Taken after the folder exists and before the invitation, so the read of the "all" stream below
  // starts with the changes made by the collaboration.
  const std::string before = now();
  service->collaborate(bob, team, alice, "editor", "pending");
  // The invitation is in the stream of every change; the reader here follows the synced one.
  const auto all = service->state().events().read_events(alice, "all", before, 200)["entries"];
  for (const auto& entry : all) {
    if (entry["event_type"] == "COLLAB_INVITE_COLLABORATOR") service->append_raw_entry(alice, entry);
  }
  auto stream = make();
  // Points into the list of events declared below, which lives until the end of the test. It stays
  // null if no invitation arrives or if it has another class, and the assert catches both.
  const QuarnCollabOlvecEvent* invite = nullptr;
  const auto events = drain(*stream);
  for (const auto& e : events) {
    const auto& typed = std::get<QuarnOlvecEventPtr>(e);
    if (typed->event_type() == "COLLAB_INVITE_COLLABORATOR") invite = dynamic_cast<const QuarnCollabOlvecEvent*>(typed.get());
  }
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->item_id(), std::to_string(team));
  // The invitation was made as "pending", so the shared folder cannot change the contents of
  // alice's root yet.
  EXPECT_FALSE(invite->can_affect_root_folder_contents());
}

// A page of two with a limit of 2 leaves the next page pending, which the dump has to list.
// _is_stopped is listed while the stream runs and disappears once it has been stopped, whereas the
// position is not listed even after it has moved.
TEST_F(QuarnOlvecStreamTest, TheStateDumpShowsPendingPagesAndTheNotifier) {
  for (int i = 0; i < 2; ++i) service->create_folder(alice, 0, "f" + std::to_string(i));
  auto stream = make(2);
  ASSERT_EQ(stream->get_events(std::nullopt).events.size(), 2u);
  const auto dirty = debug_get_dirty_subcomponents(*stream);
  EXPECT_TRUE(dirty.contains("_pending_events")) << dirty.dump();
  EXPECT_TRUE(dirty.contains("_is_stopped")) << dirty.dump();
  EXPECT_TRUE(dirty.contains("_realtime")) << dirty.dump();
  EXPECT_FALSE(dirty.contains("_stream_position")) << dirty.dump();
  stream->stop();
  stream->get_events(std::nullopt);
  EXPECT_FALSE(debug_get_dirty_subcomponents(*stream).contains("_is_stopped"));
}

}  // namespace
}  // namespace quarn
