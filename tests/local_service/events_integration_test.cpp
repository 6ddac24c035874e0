// The event feed and the long-poll notifier of the loopback service over real HTTPS: paging by
// chunk_size == limit, the reset with "now", echoes with the answer's sequence id, the synced
// stream, out-of-date positions, control entries, and long polls answered "new_change",
// "reconnect" and "out_of_date" or abandoned by the client.
#include <future>
#include <thread>

#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

// The long-poll helpers (start_poll, wait_for_waiting, message_of) come from LongPollTest.
class EventsTest : public LongPollTest {
 protected:
  // The position goes into the query as it is, so callers pass text that needs no escaping. An
  // out-of-date position is also expected to come back with status 200, as an entry in the page.
  json events(const std::string& position, int limit, const std::string& stream_type = "sync") {
    auto r = get("events?stream_position=" + position + "&stream_type=" + stream_type + "&limit=" +
                 std::to_string(limit));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // A limit of 0 asks for the position alone. The result is converted to text, which throws when
  // the service is set to integer positions, so tests of that mode read the page themselves.
  std::string now_position() {
    auto page = events("now", 0);
    EXPECT_EQ(page["chunk_size"], 0);
    return page["next_stream_position"];
  }

  // The notification server's URL with its path replaced, as the client builds it.
  std::string poll_url(const std::string& path, const std::string& position, const std::string& stream_type = "sync") {
    // OPTIONS on the event resource describes the notification server instead of returning events.
    // The stream type is chosen here and reaches the poll through the URL handed back.
    auto r = client->request("OPTIONS", api("events?stream_type=" + stream_type));
    EXPECT_EQ(r.status, 200) << r.body;
    auto server = r.json()["entries"][0];
    EXPECT_EQ(server["type"], "realtime_server");
    EXPECT_EQ(server["retry_timeout"], 10);
    EXPECT_EQ(server["max_retries"], 10);
    std::string url = server["url"];
    // Everything after the '?' is kept, because it ties the poll to what the service handed out. A
    // URL ending in "old?a=b" with path "check" and position 7 becomes
    // "check?a=b&stream_position=7" under the base URL.
    auto q = url.find('?');
    return service->base_url() + path + "?" + url.substr(q + 1) + "&stream_position=" + position;
  }
};

TEST_F(EventsTest, FeedPagesWhileChunkSizeEqualsLimitAndResetsWithNow) {
  std::string start = now_position();
  // Five events read two at a time give two full pages and one short one, so the loop below ends
  // on its third read.
  for (int i = 0; i < 5; ++i) make_folder("0", "f" + std::to_string(i));

  std::vector<std::string> names;
  std::string position = start;
  std::vector<int> chunks;
  // The bound makes a feed that never returns a short page fail the chunk comparison instead of
  // looping forever.
  for (int reads = 0; reads < 10; ++reads) {
    auto page = events(position, 2);
    chunks.push_back(page["chunk_size"]);
    for (const auto& e : page["entries"]) {
      EXPECT_EQ(e["type"], "event");
      EXPECT_EQ(e["event_type"], "ITEM_CREATE");
      EXPECT_TRUE(e["event_id"].is_string());
      names.push_back(e["source"]["name"]);
    }
    // The position moves on before the loop can end, so after the last page it lies behind f4 and
    // the next read is empty.
    position = page["next_stream_position"];
    if (page["chunk_size"] != 2) break;
  }
  EXPECT_EQ(chunks, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  EXPECT_EQ(events(position, 2)["chunk_size"], 0);
  EXPECT_EQ(now_position(), position) << "after the last page the position is the end";
}

// A client can recognise the echo of its own change by comparing the sequence id it was answered
// with the one in the event, so both must be the same value for a create and for a rename.
TEST_F(EventsTest, EventsCarryTheSequenceIdOfTheAnswer) {
  std::string start = now_position();
  auto created = send("POST", "folders", {{"name", "Echo"}, {"parent", {{"id", "0"}}}}).json();
  std::string id = created["id"];
  auto renamed = send("PUT", "folders/" + id, {{"name", "Echo2"}}).json();
  auto page = events(start, 200);
  // This has to be fatal, since the checks below index both entries.
  ASSERT_EQ(page["chunk_size"], 2);
  EXPECT_EQ(page["entries"][0]["source"]["sequence_id"], created["sequence_id"]);
  EXPECT_EQ(page["entries"][1]["event_type"], "ITEM_RENAME");
  EXPECT_EQ(page["entries"][1]["source"]["sequence_id"], renamed["sequence_id"]);
  EXPECT_NE(created["sequence_id"], renamed["sequence_id"]);
}

TEST_F(EventsTest, SyncStreamHoldsOnlySyncedItemsAndReportsUnsync) {
  std::string folder = make_folder("0", "Project");
  // The folder is unsynced before the start position is taken, so that change is not among the
  // events counted below.
  ASSERT_EQ(send("PUT", "folders/" + folder, {{"sync_state", "not_synced"}}).status, 200);
  std::string start = now_position();
  upload_file(folder, "hidden.txt", "h");
  upload_file("0", "visible.txt", "v");
  // hidden.txt takes the state of its unsynced folder and is left out here. The "all" stream read
  // from the same position has both uploads.
  auto sync = events(start, 200, "sync");
  ASSERT_EQ(sync["chunk_size"], 1);
  EXPECT_EQ(sync["entries"][0]["source"]["name"], "visible.txt");
  EXPECT_EQ(events(start, 200, "all")["chunk_size"], 2);

  std::string before_sync = now_position();
  ASSERT_EQ(send("PUT", "folders/" + folder, {{"sync_state", "synced"}}).status, 200);
  // Syncing the folder gives one event for the folder and none for hidden.txt inside it.
  auto synced = events(before_sync, 200);
  ASSERT_EQ(synced["chunk_size"], 1);
  EXPECT_EQ(synced["entries"][0]["event_type"], "ITEM_SYNC");

  // Moving a file out of the synced view reports it as no longer synced.
  std::string other = make_folder("0", "Other");
  ASSERT_EQ(send("PUT", "folders/" + other, {{"sync_state", "not_synced"}}).status, 200);
  // The folder is synced again by now, so the file starts out inside the synced view and the move
  // is what takes it out.
  std::string file = upload_file(folder, "leaving.txt", "l")["id"];
  std::string before_move = now_position();
  ASSERT_EQ(send("PUT", "files/" + file, {{"parent", {{"id", other}}}}).status, 200);
  auto moved = events(before_move, 200);
  // The file is no longer synced once moved, yet the synced stream must still carry this event, or
  // a client would never learn that the file left.
  ASSERT_EQ(moved["chunk_size"], 1);
  EXPECT_EQ(moved["entries"][0]["event_type"], "ITEM_MOVE");
  EXPECT_EQ(moved["entries"][0]["source"]["synced"], false);
}

// The out-of-date answer takes the place of the missed events and moves the reader to the end of
// the feed.
TEST_F(EventsTest, OutOfDatePositionsAndControlEntries) {
  std::string old = now_position();
  make_folder("0", "x");
  service->declare_out_of_date();
  auto page = events(old, 200);
  // The folder "x" was created after the old position, but its event is not delivered: the single
  // entry is the out-of-date notice.
  ASSERT_EQ(page["chunk_size"], 1);
  EXPECT_EQ(page["entries"][0]["event_type"], "OUT_OF_DATE");
  // Reading on from the returned position continues at the end, so the notice is not repeated.
  EXPECT_EQ(page["next_stream_position"], now_position());
  EXPECT_EQ(message_of(client->request("GET", poll_url("subscribe", old), "", {{"Authorization", ""}})), "out_of_date");

  std::string position = now_position();
  // Appending a control entry moves the feed on like a change does. The start time and the window
  // come back with the values given here.
  service->append_control_entry(alice, "2024-03-05T07:00:00+00:00", 7200);
  auto control = events(position, 200);
  ASSERT_EQ(control["chunk_size"], 1);
  EXPECT_EQ(control["entries"][0]["event_type"], "GATv2");
  EXPECT_EQ(control["entries"][0]["window"], 7200);
  EXPECT_EQ(control["entries"][0]["start_time"], "2024-03-05T07:00:00+00:00");
}

// Raw entries get no validation and no clean-up: a null source, a numeric event_type and a
// repeated event_id all have to come through unchanged.
TEST_F(EventsTest, RawEntriesReachTheFeedExactlyAsGiven) {
  std::string position = now_position();
  const json preview = {{"type", "event"}, {"event_id", "same-id"}, {"event_type", "ITEM_PREVIEW"}, {"source", nullptr}};
  // The first entry goes in over HTTPS with the control key and names the user by login. The next
  // two use the in-process call, and both ways must lead to the same feed.
  auto control = client->request(
      "POST", service->base_url() + "_control/append_entry",
      json{{"login", "alice@example.com"}, {"entry", preview}}.dump(),
      {{"X-Quarn-Control-Key", service->control_key()}, {"Authorization", ""}});
  ASSERT_EQ(control.status, 200) << control.body;
  const json malformed = {{"type", "event"}, {"event_id", "same-id"}, {"event_type", 7}};
  service->append_raw_entry(alice, malformed);
  // This entry is visible only in the "all" stream, which explains the counts below: two entries
  // in "sync" and three in "all".
  service->append_raw_entry(alice, {{"type", "event"}, {"event_id", "other"}}, /*in_sync=*/false);

  auto sync = events(position, 200);
  ASSERT_EQ(sync["chunk_size"], 2) << "the entry kept out of the sync stream is not in it";
  EXPECT_EQ(sync["entries"][0], preview);
  EXPECT_EQ(sync["entries"][1], malformed);
  // Both entries with the id "same-id" are counted, so the feed doesn't drop duplicates.
  EXPECT_EQ(events(position, 200, "all")["chunk_size"], 3);
}

TEST_F(EventsTest, LongPollAnswersNewChangeWhenAnotherUserChangesAFile) {
  Id bob = service->add_user("bob@example.com", "bob-pw");
  auto team = service->create_folder(bob, kRootId, "Team");
  Id team_id = parse_id(team["id"].get<std::string>());
  service->collaborate(bob, team_id, alice, "editor");
  // A long reconnect delay keeps the quiet-time answer from arriving before bob's upload.
  service->set_reconnect_after(std::chrono::seconds(60));

  // The position is taken after the share was set up. Taken earlier, the share's own event would
  // answer the poll at once.
  std::string position = now_position();
  auto poll = start_poll(poll_url("subscribe", position));
  // The upload must not start until the service holds the poll. Otherwise the poll could arrive
  // after the change and be answered from its position, without ever being woken.
  ASSERT_TRUE(wait_for_waiting(1));
  EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "nothing happened yet";
  service->upload_file(bob, team_id, "from-bob.txt", "hi");
  auto reply = poll.get();
  EXPECT_EQ(message_of(reply), "new_change");
  // Only the presence of application/json is required here, so parameters after it are allowed,
  // unlike in REST error bodies.
  EXPECT_NE(reply.header("Content-Type").value_or("").find("application/json"), std::string::npos);

  auto page = events(position, 200);
  ASSERT_EQ(page["chunk_size"], 1);
  EXPECT_EQ(page["entries"][0]["source"]["name"], "from-bob.txt");
  EXPECT_EQ(page["entries"][0]["created_by"]["id"], std::to_string(bob));

  // Already behind: the check answers at once.
  EXPECT_EQ(message_of(start_poll(poll_url("check", position)).get()), "new_change");
}

TEST_F(EventsTest, SharingLocksAndGroupsReachTheFeed) {
  Id bob = service->add_user("bob@example.com", "bob-pw");
  Id team = parse_id(service->create_folder(bob, kRootId, "Team")["id"]);
  // The group and the team folder are made before the start position, so neither adds to the list
  // of types expected below.
  Id group = service->state().accounts().add_group("Engineering");
  std::string start = now_position();

  // From here on bob shares, uploads and locks, yet the feed read is alice's. The share comes
  // first because it is what lets her see the later changes.
  service->collaborate(bob, team, alice, "editor");
  Id file = parse_id(service->upload_file(bob, team, "plan.txt", "s")["id"]);
  service->lock(bob, file);
  service->unlock(bob, file);
  Id membership = service->state().accounts().add_group_member(group, alice);

  auto page = events(start, 200, "all");
  std::vector<std::string> types;
  for (const auto& e : page["entries"]) types.push_back(e["event_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"COLLAB_ADD_COLLABORATOR", "ITEM_UPLOAD", "LOCK_CREATE", "LOCK_DESTROY",
                                             "GROUP_ADD_USER"}));
  auto entries = page["entries"];
  EXPECT_EQ(entries[0]["source"]["type"], "collaboration");
  EXPECT_EQ(entries[0]["source"]["accessible_by"]["id"], std::to_string(alice));
  EXPECT_EQ(entries[0]["source"]["item"]["id"], std::to_string(team));
  // Parents are given from the reader's side: the folder lies in bob's root, and alice sees it
  // under her own root, which also has the id "0".
  EXPECT_EQ(entries[0]["source"]["item"]["parent"]["id"], "0") << "the shared folder sits in alice's root";
  EXPECT_EQ(entries[2]["source"]["type"], "lock");
  EXPECT_EQ(entries[2]["source"]["file"]["id"], std::to_string(file));
  EXPECT_EQ(entries[2]["source"]["created_by"]["id"], std::to_string(bob));
  EXPECT_EQ(entries[4]["source"]["type"], "group_membership");
  EXPECT_EQ(entries[4]["source"]["group"]["id"], std::to_string(group));

  auto memberships = get("users/me/memberships").json();
  ASSERT_EQ(memberships["total_count"], 1);
  EXPECT_EQ(memberships["entries"][0]["id"], std::to_string(membership));

  // Losing the share moves the folder out of alice's view.
  std::string before = now_position();
  auto collaborations = get("folders/" + std::to_string(team) + "/collaborations").json();
  // The removal is made by bob, the owner, using the collaboration id that alice's listing
  // returned.
  service->state().items().remove_collaboration(bob, parse_id(collaborations["entries"][0]["id"]));
  auto removed = events(before, 200, "all");
  ASSERT_EQ(removed["chunk_size"], 1);
  EXPECT_EQ(removed["entries"][0]["event_type"], "COLLAB_REMOVE_COLLABORATOR");
  // With the share gone the folder has no place in alice's tree, so the item comes without a
  // parent, and reading it directly gives 404.
  EXPECT_FALSE(removed["entries"][0]["source"]["item"].contains("parent"));
  EXPECT_EQ(get("folders/" + std::to_string(team)).status, 404);
}

// The reconnect delay is left as the fixture sets it. It has to be shorter than the advertised
// retry_timeout, or clients would give up on a healthy poll.
TEST_F(EventsTest, QuietLongPollAnswersReconnectBeforeRetryTimeout) {
  std::string url = poll_url("subscribe", now_position());
  auto begin = std::chrono::steady_clock::now();
  auto reply = start_poll(url, std::chrono::seconds(10)).get();  // the retry_timeout the service advertised
  EXPECT_EQ(message_of(reply), "reconnect");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // An answered poll must also leave the waiting count, or later tests of wait_for_waiting would
  // count it.
  EXPECT_EQ(service->waiting_long_polls(), 0u);
}

TEST_F(EventsTest, AbortedLongPollIsDroppedAndTheServiceGoesOn) {
  service->set_reconnect_after(std::chrono::seconds(60));
  std::string position = now_position();
  // The client's own 300 ms limit ends this poll long before the 60 second reconnect answer.
  // Status 0 means that no HTTP answer arrived.
  auto aborted = start_poll(poll_url("subscribe", position), std::chrono::milliseconds(300)).get();
  EXPECT_EQ(aborted.status, 0) << "the client gave up";
  // The service notices the broken connection on its own time, so the count is waited for and not
  // read once.
  EXPECT_TRUE(wait_for_waiting(0)) << "the abandoned poll is forgotten";

  // A second poll from the same position shows that the abandoned one neither blocks new polls nor
  // swallows the next change.
  auto poll = start_poll(poll_url("subscribe", position));
  ASSERT_TRUE(wait_for_waiting(1));
  make_folder("0", "after-abort");
  EXPECT_EQ(message_of(poll.get()), "new_change");
}

TEST_F(EventsTest, NotifierModesAndUnknownChannels) {
  std::string position = now_position();
  // The position is current and nothing has changed, so both answers here come from the mode
  // alone.
  service->set_notifier_mode(NotifierMode::reconnect);
  EXPECT_EQ(message_of(start_poll(poll_url("subscribe", position)).get()), "reconnect");
  service->set_notifier_mode(NotifierMode::out_of_date);
  EXPECT_EQ(message_of(start_poll(poll_url("subscribe", position)).get()), "out_of_date");

  // Hold keeps polls open even when a change arrives, and the long reconnect delay rules out the
  // other way a poll could end.
  service->set_notifier_mode(NotifierMode::hold);
  service->set_reconnect_after(std::chrono::seconds(60));
  auto held = start_poll(poll_url("subscribe", position));
  ASSERT_TRUE(wait_for_waiting(1));
  make_folder("0", "while-held");
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Returning to normal makes the service look at the held poll again. Its position is now behind
  // the folder created meanwhile, so it is answered without a further change.
  service->set_notifier_mode(NotifierMode::normal);
  EXPECT_EQ(message_of(held.get()), "new_change") << "released polls see what happened meanwhile";

  // An unknown channel gets no HTTP error to read: the connection ends without an answer, which
  // the client reports as status 0.
  auto unknown = client->request("GET", service->base_url() + "subscribe?channel=nope&stream_position=1", "",
                                 {{"Authorization", ""}});
  EXPECT_EQ(unknown.status, 0) << "a poll the service never handed out fails as a connection";
}

// Each change's answer is stored in the order it was made, then compared with the sequence ids the
// feed gives for the same item.
TEST_F(EventsTest, EveryChangeRaisesTheSequenceIdThatItsEventCarries) {
  std::string start = now_position();
  std::vector<json> folder_answers, file_answers;
  folder_answers.push_back(send("POST", "folders", {{"name", "F"}, {"parent", {{"id", "0"}}}}).json());
  std::string f = folder_answers.back()["id"];
  folder_answers.push_back(send("PUT", "folders/" + f, {{"name", "F2"}}).json());
  // G is only a destination, so its answer is not stored. Its event still takes part in the
  // rising-order check at the end.
  std::string g = make_folder("0", "G");
  folder_answers.push_back(send("PUT", "folders/" + f, {{"parent", {{"id", g}}}}).json());
  file_answers.push_back(upload_file(f, "a.txt", "1"));
  std::string file = file_answers.back()["id"];
  auto version = client->request(
      "POST", upload("files/" + file + "/content"),
      test_support::multipart_upload_body("seq", json::object(), "2"),
      {{"Content-Type", "multipart/form-data; boundary=seq"}});
  ASSERT_EQ(version.status, 201) << version.body;
  // A version upload wraps the file in an entries list, while the other answers stored here are
  // the item itself.
  file_answers.push_back(version.json()["entries"][0]);
  file_answers.push_back(send("PUT", "files/" + file, {{"parent", {{"id", "0"}}}}).json());
  folder_answers.push_back(send("PUT", "folders/" + f, {{"sync_state", "not_synced"}}).json());
  // Deleting answers 204, so there is no sequence id to store and the file's feed is one entry
  // longer than its answers.
  ASSERT_EQ(client->request("DELETE", api("files/" + file)).status, 204);

  std::map<std::string, std::vector<std::string>> seen;  // item id -> sequence ids in feed order
  std::vector<std::string> types;
  // The "all" stream is needed because F ends up unsynced and its last change must still be found.
  json feed = events(start, 200, "all");
  for (const auto& e : feed["entries"]) {
    seen[e["source"]["id"]].push_back(e["source"]["sequence_id"]);
    if (e["source"]["id"] == file) types.push_back(e["event_type"]);
  }
  auto answered = [](const std::vector<json>& answers) {
    std::vector<std::string> out;
    for (const auto& a : answers) {
      EXPECT_EQ(a["etag"], a["sequence_id"]) << "the etag moves with the sequence id";
      out.push_back(a["sequence_id"]);
    }
    return out;
  };
  // F has four changes: create, rename, move and unsync. Full equality also shows that changes to
  // the file inside it add no events for the folder.
  EXPECT_EQ(seen[f], answered(folder_answers));
  auto file_seen = seen[file];
  ASSERT_EQ(file_seen.size(), 4u);
  // The last entry is the trash event, which has no stored answer. The three left are upload, new
  // version and move.
  file_seen.pop_back();
  EXPECT_EQ(file_seen, answered(file_answers));
  // A new version is reported with the same event type as a first upload.
  EXPECT_EQ(types, (std::vector<std::string>{"ITEM_UPLOAD", "ITEM_UPLOAD", "ITEM_MOVE", "ITEM_TRASH"}));
  for (const auto& [id, sequence] : seen) {
    for (std::size_t i = 1; i < sequence.size(); ++i) {
      // The ids are text and must be compared as numbers, since as text "10" sorts before "9".
      // Equal neighbours fail too: each change has to raise the id.
      EXPECT_LT(std::stoll(sequence[i - 1]), std::stoll(sequence[i])) << "item " << id << " change " << i;
    }
  }
}

TEST_F(EventsTest, PositionsAsNumbersAndTheRetentionHorizon) {
  service->state().events().set_integer_stream_positions(true);
  // The page is read directly because now_position() expects a text position and would throw here.
  auto now = events("now", 0);
  ASSERT_TRUE(now["next_stream_position"].is_number_integer()) << now.dump();
  make_folder("0", "n");
  // A position handed out as a number is sent back as plain digits in the query, and the service
  // must accept it.
  auto page = events(std::to_string(now["next_stream_position"].get<std::int64_t>()), 200);
  EXPECT_EQ(page["chunk_size"], 1);
  EXPECT_TRUE(page["next_stream_position"].is_number_integer());
  service->state().events().set_integer_stream_positions(false);
  EXPECT_TRUE(events("now", 0)["next_stream_position"].is_string());

  // A feed that keeps three positions: older ones are out of date, the horizon itself is not.
  auto options = quick_options();
  options.state.event_retention = 3;
  // Starting the service with these options gives a new feed, so positions read earlier in this
  // test are not used again.
  start_service(options);
  std::string start = now_position();
  for (int i = 0; i < 5; ++i) make_folder("0", "r" + std::to_string(i));
  auto old = events(start, 200);
  ASSERT_EQ(old["chunk_size"], 1);
  // Five events later the start is two positions behind the horizon, and the reader gets the
  // notice instead of the three events still kept.
  EXPECT_EQ(old["entries"][0]["event_type"], "OUT_OF_DATE");
  EXPECT_EQ(message_of(start_poll(poll_url("subscribe", start)).get()), "out_of_date");
  // If the start is 10, the end is 15 and the horizon is 12. Reading from 12 gives the events at
  // 13, 14 and 15, which are r2, r3 and r4.
  std::string horizon = std::to_string(std::stoll(now_position()) - 3);
  auto kept = events(horizon, 200);
  ASSERT_EQ(kept["chunk_size"], 3);
  EXPECT_EQ(kept["entries"][0]["source"]["name"], "r2");
  // The notifier must draw the line at the same position as the feed. If it called the horizon out
  // of date, clients would reset without need.
  EXPECT_EQ(message_of(start_poll(poll_url("check", horizon)).get()), "new_change");
}

TEST_F(EventsTest, AnItemMovedOutOfViewComesWithoutParent) {
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  std::string shared = make_folder("0", "Shared");
  service->collaborate(alice, parse_id(shared), bob, "editor");
  std::string file = upload_file(shared, "leaving.txt", "l")["id"];
  std::string start = now_position();
  // Bob may move the file because he is an editor of the shared folder. After the move it belongs
  // to him and alice has no access left.
  service->move(bob, parse_id(file), kRootId);  // into bob's own root, out of alice's sight

  auto mine = events(start, 200, "sync");
  ASSERT_EQ(mine["chunk_size"], 1) << "the synced stream reports items leaving it";
  auto source = mine["entries"][0]["source"];
  EXPECT_EQ(mine["entries"][0]["event_type"], "ITEM_MOVE");
  EXPECT_EQ(source["id"], file);
  // The missing parent tells alice's client that the item left her view. The status stays active,
  // so it can't be taken for a deletion.
  EXPECT_FALSE(source.contains("parent"));
  EXPECT_EQ(source["item_status"], "active");
  EXPECT_EQ(source["synced"], false);
  EXPECT_EQ(get("files/" + file).status, 404);

  // Bob needs a client of his own, because the fixture's client reads alice's feed.
  HttpsClient bob_client(service->ca_certificate_pem());
  bob_client.set_bearer(service->issue_tokens("bob@example.com").access_token);
  // The start position was read as alice and is used here as bob, so positions must mean the same
  // in both users' feeds.
  auto theirs = bob_client.request("GET", api("events?stream_position=" + start + "&stream_type=all&limit=200")).json();
  ASSERT_EQ(theirs["chunk_size"], 1);
  // The same move seen by bob has a parent, his own root, and names him as the owner.
  EXPECT_EQ(theirs["entries"][0]["source"]["parent"]["id"], "0");
  EXPECT_EQ(theirs["entries"][0]["source"]["owned_by"]["id"], std::to_string(bob));
}

TEST_F(EventsTest, CollaborationEventsOfAnUnsyncedFolderStayOutOfTheSyncedStream) {
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  Id team = parse_id(service->create_folder(bob, kRootId, "Team")["id"]);
  Id collaboration = service->collaborate(bob, team, alice, "editor");
  // Alice unsyncs the folder for herself, and only then is the position taken, leaving the role
  // change as the one event after it.
  ASSERT_EQ(send("PUT", "folders/" + std::to_string(team), {{"sync_state", "not_synced"}}).status, 200);
  std::string start = now_position();
  service->state().items().set_collaboration_role(bob, collaboration, "viewer");
  // A collaboration event follows the sync state of the folder it is about, so it appears only in
  // the "all" stream.
  EXPECT_EQ(events(start, 200, "sync")["chunk_size"], 0);
  auto all = events(start, 200, "all");
  ASSERT_EQ(all["chunk_size"], 1);
  EXPECT_EQ(all["entries"][0]["event_type"], "COLLAB_ROLE_CHANGE");
  EXPECT_EQ(all["entries"][0]["source"]["role"], "viewer");
  EXPECT_EQ(all["entries"][0]["source"]["item"]["synced"], false);
}

TEST_F(EventsTest, ARestartKeepsTheHorizonAndNeverReusesPositions) {
  // The folder is a local of the test while the service is a fixture member, so the folder would
  // be removed first if the test didn't let the service go at its end.
  test_support::TempDir folder;
  auto options = quick_options();
  options.data_dir = folder.path() / "data";
  start_service(options);
  std::string old = now_position();
  make_folder("0", "before");
  service->declare_out_of_date();
  std::string end = now_position();

  // The first instance is stopped before another one opens the same data folder.
  service->stop();
  start_service(options);
  EXPECT_EQ(events(old, 200)["entries"][0]["event_type"], "OUT_OF_DATE") << "still out of date after the restart";
  // Restarting adds no events of its own, so the end is exactly where it was.
  EXPECT_EQ(now_position(), end);
  make_folder("0", "after");
  auto page = events(end, 200);
  ASSERT_EQ(page["chunk_size"], 1);
  EXPECT_EQ(page["entries"][0]["source"]["name"], "after");
  // Positions go on from the stored end. If they began again, a client could hold a position that
  // now stands for different events.
  EXPECT_GT(std::stoll(page["next_stream_position"].get<std::string>()), std::stoll(end));
  service->stop();
  service.reset();  // before the data folder goes
}

}  // namespace
}  // namespace quarn::local_service::testing
