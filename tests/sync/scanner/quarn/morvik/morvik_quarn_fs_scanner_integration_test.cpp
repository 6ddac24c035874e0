// The drive mode's cloud scanner against the loopback service over real HTTPS: which feed events
// list the root folder (and the move rule's metrics), the relevance filter and the recent cache, a
// move out of the followed folders as a delete, an out-of-date answer that resets the stream and
// lists the followed folders again, a first start that only resets (and a failed reset tried again
// later), and the drive's requests served on the monitor thread.
#include "sync/scanner/quarn/morvik/morvik_quarn_fs_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sync/adapter/executor_activity.h"
#include "sync/monitor/fs_monitor.h"
#include "sync/scanner/quarn/morvik/morvik_scan_fixture.h"

namespace quarn {
namespace {

using test_support::cloud_file_id;
using test_support::cloud_folder_id;

// Given both to the scanner as its adapter id and to activity_, so the two speak of the same
// adapter.
constexpr const char* kCloud = "quarn_3";

// Holds the parts a scanner needs and drives it from the test's own thread, which plays the
// monitor. A test first sets up the service's files, shadow_ and msync_folders_, then calls make()
// and start(), changes something, and asks for items through pump() or take_feed_up_to_now(). The
// results are read from the returned items, recent_cache_, the metrics sink and the requests the
// service recorded.
class MorvikScannerTest : public test_support::MorvikScanTest {
 protected:
  // The scanner goes first, while the base fixture is still set up, because its arguments hold
  // lambdas that capture this fixture and a pointer to its api.
  void TearDown() override {
    scanner_.reset();
    MorvikScanTest::TearDown();
  }

  // Asks the service for the current end of the feed. A scanner started from it does not report
  // what the test created beforehand, so tests call this after their setup and before the changes
  // they check.
  std::string now_position() {
    return api->get_events("now", 0).quarn_item_json()["next_stream_position"].get<std::string>();
  }

  // Builds a scanner over the fixture's state and keeps it in scanner_; the returned reference is
  // good until the next make() or reset. A position resumes the feed there, while nullopt stands
  // for a first start. The scanner is not started here, so the caller still has to call start().
  MorvikQuarnFSScanner& make(std::optional<std::string> position) {
    auto feed_states = std::make_shared<QuarnOlvecNativeStateSource>(
        builder(), [this] { return std::optional<std::string>(std::to_string(alice)); });
    auto stream = std::make_shared<QuarnOlvecStream>(api, std::move(position), feed_states,
                                                     QuarnOlvecStreamOptions{200, realtime_options()});
    ControlEventProcessorOptions control;
    // Ignores the requested duration and blocks until a stop is asked for, since the predicate is
    // constantly false. A control event's delay therefore cannot run out in the middle of a test,
    // yet the thread still ends promptly on shutdown.
    control.sleep = [](std::chrono::seconds, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
    };
    // Shared by the scanner and the event filter. It reads shadow_ at each call, so both see the
    // same items, including those put there after make().
    const NativeStateLookup lookup = [this](const NativeID& id) { return shadow_.get(id); };
    scanner_ = std::make_unique<MorvikQuarnFSScanner>(MorvikQuarnFSScannerArguments{
        .scanner = {.scanner_name = "MorvikQuarnFSScanner",
                    .adapter_id = kCloud,
                    .executor_activity = activity_,
                    .root_item_id = ItemID(cloud_folder_id("0")),
                    .status_changed_callback = [] {},
                    .monitor_execution_event = monitor_event_,
                    .stream = stream,
                    .initial_scanned_items = {},
                    .pending_echoback_modifications = {},
                    .sequence_ids = {},
                    .lock_items = store_->quarn_lock_items(),
                    .shadow = lookup},
        .recent_cache = recent_cache_,
        .event_filter = std::make_shared<const MorvikOlvecEventFilter>(msync_folders_, lookup),
        .msync_folders = msync_folders_,
        .api = api,
        .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder()),
        .shadow_child_native_ids = [this](const NativeID& id) { return shadow_.children(id); },
        .user_id = [this] { return std::optional<std::string>(std::to_string(alice)); },
        .stream_reset_retry = {.clock = [this] { return reset_clock_; },
                               .wait =
                                   [this](double seconds) {
                                     // Records the delay instead of sleeping, so a test can check
                                     // the exact back-off.
                                     reset_waits_.push_back(seconds);
                                     // Moves the fake clock by the same amount, which makes the
                                     // retry due at once: from 100, waits of 1 and 2 seconds leave
                                     // it at 103.
                                     reset_clock_ += seconds;
                                   }},
        .control_event_options = std::move(control),
    });
    return *scanner_;
  }

  // Asks the scanner until `done` holds (or a bound is reached), waiting for the long-poll thread
  // while the monitor's gate is closed, as the monitor thread does; returns what came out.
  std::vector<QuarnScannedItemPtr> pump(MorvikQuarnFSScanner& scanner, const std::function<bool()>& done,
                                        int rounds = 400) {
    // done() is checked before each call, so a condition that already holds returns an empty list
    // without touching the scanner. Running out of rounds is not reported; callers assert the
    // outcome themselves.
    std::vector<QuarnScannedItemPtr> out;
    for (int i = 0; i < rounds && !done(); ++i) {
      // An item uses up a round but skips the wait, so items that are ready come out back to back.
      if (auto item = scanner.get_next_scanned_item(1.0)) {
        out.push_back(std::static_pointer_cast<const QuarnScannedItem>(item));
        continue;
      }
      // No item with the event still set means the scanner may be asked again straight away.
      // Waiting just when it is clear avoids a busy loop, and the 10 seconds bound a wake that
      // does not come.
      if (!monitor_event_.is_set()) monitor_event_.wait(Seconds(10.0));
    }
    return out;
  }
  // Lets the scanner take everything the feed holds up to now: a marker file is uploaded after the
  // test's changes, and the scanner is asked until the marker's event came out.
  std::vector<QuarnScannedItemPtr> take_feed_up_to_now(MorvikQuarnFSScanner& scanner) {
    // Needs follow_marker_folder() to have run: the marker is uploaded into followed_, as the
    // relevance filter would drop it elsewhere. The counter gives each marker in a test its own
    // name.
    const std::string marker =
        id_of(service->upload_file(alice, number_of(followed_), "marker-" + std::to_string(++markers_), "m"));
    std::vector<QuarnScannedItemPtr> taken;
    for (int i = 0; i < 400; ++i) {
      if (auto item = scanner.get_next_scanned_item(1.0)) {
        auto cloud = std::static_pointer_cast<const QuarnScannedItem>(item);
        // The marker itself is left out of the result, so callers see just what came out before
        // it.
        if (cloud->quarn_native_id().quarn_id == marker) return taken;
        taken.push_back(std::move(cloud));
        continue;
      }
      if (!monitor_event_.is_set()) monitor_event_.wait(Seconds(10.0));
    }
    // Marks the test as failed without ending it; the caller goes on with what was taken so far.
    ADD_FAILURE() << "the marker's event never came";
    return taken;
  }
  // A followed folder in the shadow, to hold the markers.
  void follow_marker_folder() {
    // Created before the tests call now_position(), so the folder's own creation is not among the
    // events they look at.
    followed_ = service->create_folder(alice, 0, "Followed");
    const auto id = cloud_folder_id(id_of(followed_));
    shadow_.put(id, cloud_folder_id("0"), "Followed");
    msync_folders_->add_items(std::vector<QuarnNativeID>{id});
  }
  // One "reason/category" string for each folder scan metric, in the order recorded. A metric
  // lacking either tag throws from at() rather than passing unnoticed.
  std::vector<std::string> folder_scan_reasons() const {
    std::vector<std::string> reasons;
    for (const auto& m : metrics_of("QUARN_FOLDER_SCAN_INITIATED")) {
      reasons.push_back(m.extra_tags.at("reason") + "/" + m.extra_tags.at("category"));
    }
    return reasons;
  }

  ExecutorActivity activity_{kCloud};
  // The gate between scanner and monitor: set means the scanner can be asked again, clear means
  // the monitor should wait.
  Multievent monitor_event_;
  // The scanner and its event filter share this collection. make() copies the pointer, so a test
  // that wants a different collection must replace it before calling make().
  std::shared_ptr<MsyncFolderCollection> msync_folders_ = std::make_shared<MsyncFolderCollection>();
  double reset_clock_ = 100.0;
  std::vector<double> reset_waits_;
  nlohmann::json followed_;
  int markers_ = 0;
  // Declared last so that it is destroyed before the members its callbacks use.
  std::unique_ptr<MorvikQuarnFSScanner> scanner_;
};

TEST_F(MorvikScannerTest, FeedEventsThatMayChangeTheRootsContentsListTheRootFolder) {
  follow_marker_folder();
  const auto known_a = service->create_folder(alice, 0, "KnownA");
  const auto known_b = service->create_folder(alice, 0, "KnownB");
  const auto moving = service->create_folder(alice, number_of(known_a), "Moving");
  const auto stranger = service->create_folder(alice, number_of(known_a), "Stranger");
  const auto file = service->upload_file(alice, number_of(known_a), "f.txt", "f");
  const auto into_root = service->create_folder(alice, number_of(known_a), "IntoRoot");
  // Stranger and the file are left out of the shadow on purpose; the cases below turn on which
  // folders it knows.
  for (const auto* folder : {&known_a, &known_b}) shadow_.put(cloud_folder_id(id_of(*folder)), cloud_folder_id("0"), (*folder)["name"]);
  shadow_.put(cloud_folder_id(id_of(moving)), cloud_folder_id(id_of(known_a)), "Moving");
  shadow_.put(cloud_folder_id(id_of(into_root)), cloud_folder_id(id_of(known_a)), "IntoRoot");
  auto& scanner = make(now_position());
  scanner.start();

  // Puts an event in the feed with a parent and owner of the test's choosing, built on the
  // folder's real data. The folder itself stays where it is in the service. The parent is part of
  // the event id, so two events for one folder with different parents do not share an id.
  const auto raw_folder_event = [&](const std::string& type, const nlohmann::json& folder, const nlohmann::json& parent,
                                    const std::string& owner) {
    nlohmann::json source = api->get_folder_info(id_of(folder)).quarn_item_json();
    source["parent"] = parent;
    source["owned_by"] = {{"type", "user"}, {"id", owner}};
    service->append_raw_entry(alice, {{"type", "event"},
                                      {"event_id", type + "-raw-" + id_of(folder) + parent.dump()},
                                      {"event_type", type},
                                      {"source", source}},
                              false);
  };
  const auto raw_entry = [&](const std::string& type, const nlohmann::json& source) {
    service->append_raw_entry(alice, {{"type", "event"}, {"event_id", type + "-raw"}, {"event_type", type}, {"source", source}},
                              false);
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string scan;    // "reason/category" of the root listing, or empty
    std::string metric;  // the move rule's metric, or empty
  };
  // The cases run in order against one service and one scanner, so moves add up: Stranger is
  // already in KnownB when its out-of-tree event arrives. The shadow is not updated between cases.
  const std::vector<Case> cases = {
      {"a folder moved into the root", [&] { service->move(alice, number_of(into_root), 0); }, "ITEM_MOVE/ROOT_FOLDER",
       "OLVEC_EVENT_MOVE_INTO_ROOT_FOLDER"},
      {"a folder moved between two folders the shadow knows",
       [&] { service->move(alice, number_of(moving), number_of(known_b)); }, "", "OLVEC_EVENT_MOVE_ITEM_IN_SHADOW"},
      {"a folder the shadow does not know moved", [&] { service->move(alice, number_of(stranger), number_of(known_b)); },
       "ITEM_MOVE/ROOT_FOLDER", "OLVEC_EVENT_MOVE_ITEM_NOT_IN_SHADOW"},
      {"a file moved", [&] { service->move(alice, number_of(file), number_of(known_b)); }, "", ""},
      {"a folder moved out of the user's tree",
       [&] { raw_folder_event("ITEM_MOVE", stranger, nullptr, "someone-else"); }, "ITEM_MOVE/ROOT_FOLDER",
       "OLVEC_EVENT_MOVE_OUT_OF_TREE"},
      {"a folder moved without a usable parent",
       [&] { raw_folder_event("ITEM_MOVE", moving, nlohmann::json::object(), std::to_string(alice)); }, "",
       "OLVEC_EVENT_MOVE_WITH_PARENT_NULL"},
      {"a group membership",
       [&] {
         raw_entry("GROUP_ADD_USER", {{"type", "group_membership"},
                                      {"id", "gm1"},
                                      {"user", {{"type", "user"}, {"id", std::to_string(alice)}}},
                                      {"group", {{"type", "group"}, {"id", "g1"}}}});
       },
       "GROUP_ADD_USER/ROOT_FOLDER", ""},
      {"a collaboration's role change",
       [&] {
         raw_entry("COLLAB_ROLE_CHANGE", {{"type", "collaboration"},
                                          {"id", "c1"},
                                          {"status", "accepted"},
                                          {"item", {{"type", "folder"}, {"id", id_of(known_a)}}}});
       },
       "", ""},
  };
  // Other metrics are ignored, but each of these is collected, so an empty expectation also proves
  // that no different move metric was sent.
  const std::vector<std::string> move_metrics = {
      "OLVEC_EVENT_MOVE_OUT_OF_TREE", "OLVEC_EVENT_MOVE_WITH_PARENT_NULL", "OLVEC_EVENT_MOVE_INTO_ROOT_FOLDER",
      "OLVEC_EVENT_MOVE_ITEM_NOT_IN_SHADOW", "OLVEC_EVENT_MOVE_ITEM_IN_SHADOW"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is not cleared between cases; the entries past this size are the ones the current
    // case added.
    const std::vector<AppMetric> before = sink_->metrics();
    c.act();
    // Once the marker is out, the case's event has been handled and its metrics are in the sink,
    // so the counts below need no further waiting.
    take_feed_up_to_now(scanner);
    std::vector<std::string> scans;
    std::vector<std::string> moves;
    const std::vector<AppMetric> after = sink_->metrics();
    for (std::size_t i = before.size(); i < after.size(); ++i) {
      const AppMetric& m = after[i];
      if (m.metric_type == "QUARN_FOLDER_SCAN_INITIATED") {
        EXPECT_EQ(m.module, "morvik_quarn_fs_scanner");
        scans.push_back(m.extra_tags.at("reason") + "/" + m.extra_tags.at("category"));
      }
      if (std::find(move_metrics.begin(), move_metrics.end(), m.metric_type) != move_metrics.end()) {
        EXPECT_EQ(m.module, "morvik_olvec_event_data_source");
        moves.push_back(m.metric_type);
      }
    }
    // Compares whole lists, so a second listing for the same event fails as surely as a missing
    // one.
    EXPECT_EQ(scans, c.scan.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.scan});
    EXPECT_EQ(moves, c.metric.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.metric});
    // Each root listing runs before the next case.
    pump(scanner, [&] { return !scanner.folder_scans().is_active(); });
  }
  // Four of the eight cases expect a root listing: the move into the root, the unknown folder, the
  // move out of the tree and the group membership.
  EXPECT_GE(listing_requests("0"), 4u);
}

TEST_F(MorvikScannerTest, OnlyFollowedItemsComeOutAndAKnownItemMovedOutOfTheFollowedFoldersIsADelete) {
  follow_marker_folder();
  const auto elsewhere = service->create_folder(alice, 0, "NotFollowed");
  const auto known = service->upload_file(alice, number_of(followed_), "known.txt", "k");
  const auto stranger = service->upload_file(alice, number_of(elsewhere), "stranger.txt", "s");
  // Known is in the shadow and stranger is not. That makes the later move of known a delete to
  // report, while the rename of stranger concerns nothing followed.
  shadow_.put(cloud_file_id(id_of(known)), cloud_folder_id(id_of(followed_)), "known.txt");
  auto& scanner = make(now_position());
  scanner.start();

  service->rename(alice, number_of(stranger), "still-a-stranger.txt");
  service->upload_file(alice, number_of(followed_), "new-here.txt", "n");
  service->move(alice, number_of(known), number_of(elsewhere));
  const auto items = take_feed_up_to_now(scanner);
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->native_state()->name());
  EXPECT_EQ(std::count(names.begin(), names.end(), "still-a-stranger.txt"), 0);
  EXPECT_EQ(recent_cache_->look_up(cloud_file_id(id_of(stranger))), nullptr) << "an irrelevant event is not cached";
  ASSERT_EQ(std::count(names.begin(), names.end(), "new-here.txt"), 1);
  const auto moved = std::find_if(items.begin(), items.end(),
                                  [&](const auto& i) { return i->quarn_native_id().quarn_id == id_of(known); });
  ASSERT_NE(moved, items.end());
  EXPECT_TRUE((*moved)->native_state()->deleted()) << "moved out of the followed folders";
  // The delete still carries the new parent, so the state shows where the item went.
  EXPECT_EQ((*moved)->native_state()->parent_native_id(), std::optional<NativeID>(cloud_folder_id(id_of(elsewhere))));
  // Stops the test on a missing entry, since the next line dereferences the result.
  ASSERT_TRUE(recent_cache_->look_up(cloud_file_id(id_of(known))));
  EXPECT_TRUE(recent_cache_->look_up(cloud_file_id(id_of(known)))->native_state()->deleted());
}

TEST_F(MorvikScannerTest, AnOutOfDateAnswerResetsTheStreamAndListsTheFollowedFoldersAgain) {
  struct Case {
    const char* name;
    int followed;
  };
  for (const Case c : {Case{"three followed folders", 3}, Case{"none followed", 0}}) {
    SCOPED_TRACE(c.name);
    // A new collection for each case, otherwise the three folders of the first case would still be
    // followed in the second.
    msync_folders_ = std::make_shared<MsyncFolderCollection>();
    std::vector<std::string> folders;
    for (int i = 0; i < c.followed; ++i) {
      folders.push_back(id_of(service->create_folder(alice, 0, fmt::format("{}-{}", c.followed, i))));
      msync_folders_->add_items(std::vector<QuarnNativeID>{cloud_folder_id(folders.back())});
    }
    // Metrics pile up across the cases, so each compares with the count at its own start.
    const std::size_t scans_before = metrics_named("QUARN_FOLDER_SCAN_INITIATED");
    auto& scanner = make(now_position());
    scanner.start();
    // Forgets the events request made by now_position(); the next one seen is then the reset's,
    // and the wait below can stop on it.
    service->clear_requests();
    service->set_notifier_mode(local_service::NotifierMode::out_of_date);
    pump(scanner, [&] { return count_of("GET", "/2.0/events") > 0; }, 50);
    // Back to normal as soon as the reset's request is seen, so that later polls do not bring on
    // another reset.
    service->set_notifier_mode(local_service::NotifierMode::normal);
    // The reset asked the service for the end of the feed.
    bool reset = false;
    for (const auto& request : requests_to("/2.0/events")) {
      for (const auto& [key, value] : request.query) reset = reset || (key == "stream_position" && value == "now");
    }
    EXPECT_TRUE(reset);
    // With nothing followed, the reset must not start an empty listing or send its metric.
    if (c.followed == 0) {
      EXPECT_EQ(metrics_named("QUARN_FOLDER_SCAN_INITIATED"), scans_before);
      EXPECT_FALSE(scanner.folder_scans().is_active());
      continue;
    }
    const auto scans = metrics_of("QUARN_FOLDER_SCAN_INITIATED");
    // The three folders are listed as one group, so the count rises by one and not by three.
    ASSERT_EQ(scans.size(), scans_before + 1);
    EXPECT_EQ(scans.back().extra_tags.at("reason"), "MessageOutOfDate");
    EXPECT_EQ(scans.back().extra_tags.at("category"), "FOLDER_GROUP");
    pump(scanner, [&] { return !scanner.folder_scans().is_active(); });
    for (const auto& folder : folders) EXPECT_EQ(listing_requests(folder), 1u) << folder;
    // Ends this scanner before the next round swaps the collection and builds another one.
    scanner_.reset();
  }
}

TEST_F(MorvikScannerTest, AFirstStartOnlyResetsTheStreamAndAFailedResetIsTriedAgainLater) {
  follow_marker_folder();
  // Two refusals: the first meets the attempt made by start(), the second the first retry. The
  // third attempt gets through, which gives the two waits checked below.
  refuse_next("GET", "/2.0/events");
  refuse_next("GET", "/2.0/events");
  auto& scanner = make(std::nullopt);
  scanner.start();
  EXPECT_EQ(scanner.stream_position(), std::nullopt);
  EXPECT_TRUE(scanner.morvik_olvec_source().has_pending_stream_reset());
  // Until the reset succeeds nothing is read from the feed; the retries back off (1 s, then 2 s).
  pump(scanner, [&] { return scanner.stream_position().has_value(); }, 10);
  // pump() may also stop at its ten rounds, so the position has to be checked here.
  ASSERT_TRUE(scanner.stream_position().has_value());
  EXPECT_EQ(reset_waits_, (std::vector<double>{1.0, 2.0}));
  for (const auto& request : requests_to("/2.0/events")) {
    for (const auto& [key, value] : request.query) {
      if (key == "stream_position") {
        EXPECT_EQ(value, "now") << "the feed was read before the stream had a position";
      }
    }
  }
  // Nothing was listed; the feed then runs.
  EXPECT_EQ(metrics_named("QUARN_FOLDER_SCAN_INITIATED"), 0u);
  EXPECT_EQ(listing_requests("0"), 0u);
  // Uploaded into the followed folder after the stream has its position, so its event is both
  // relevant and ahead of the reader.
  const auto after = service->upload_file(alice, number_of(followed_), "after.txt", "a");
  pump(scanner, [&] { return recent_cache_->look_up(cloud_file_id(id_of(after))) != nullptr; });
  EXPECT_TRUE(recent_cache_->look_up(cloud_file_id(id_of(after))));
}

TEST_F(MorvikScannerTest, TheDrivesRequestsAreServedAtTheNextCallAndARepeatOnlyReweightsTheWaitingListing) {
  const auto first = service->create_folder(alice, 0, "First");
  const auto second = service->create_folder(alice, 0, "Second");
  service->upload_file(alice, number_of(first), "in-first", "1");
  service->upload_file(alice, number_of(second), "in-second", "2");
  auto& scanner = make(now_position());
  scanner.start();
  // First starts at 1, below Second's 5, and its repeat raises it to 9. That is why in-first is
  // expected ahead of in-second further down.
  scanner.queue_msync_request(MsyncRequest(id_of(first), 1));
  scanner.queue_msync_request(MsyncRequest(id_of(second), 5));
  scanner.queue_msync_request(MsyncRequest(id_of(first), 9));  // reweights the waiting listing
  // Counts requests and not folders: the repeat is merged when the queue is served, not when it is
  // added.
  EXPECT_EQ(scanner.queued_msync_requests(), 3u);
  EXPECT_FALSE(scanner.folder_scans().is_active()) << "the requests wait for the monitor thread";
  const auto items = pump(scanner, [&] { return scanner.queued_msync_requests() == 0 && !scanner.folder_scans().is_active(); });
  // Two listings for three requests, as the repeat starts none of its own.
  EXPECT_EQ(folder_scan_reasons(), (std::vector<std::string>{"MSYNC_REQUEST/ARBITRARY_FOLDERS", "MSYNC_REQUEST/ARBITRARY_FOLDERS"}));
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->native_state()->name());
  EXPECT_EQ(names, (std::vector<std::string>{"in-first", "in-second"}));
  // Serving a request also makes its folder a followed one, which the next request relies on.
  EXPECT_TRUE(msync_folders_->contains(cloud_folder_id(id_of(first))));
  EXPECT_TRUE(msync_folders_->contains(cloud_folder_id(id_of(second))));
  // Followed already: another request lists nothing.
  scanner.queue_msync_request(MsyncRequest(id_of(first), 3));
  pump(scanner, [&] { return scanner.queued_msync_requests() == 0; });
  // Still the one listing from the first round.
  EXPECT_EQ(listing_requests(id_of(first)), 1u);
  // A request from another thread wakes a monitor thread that waits for the feed (which the
  // service holds).
  service->set_notifier_mode(local_service::NotifierMode::hold);
  // Uses up whatever is ready until the scanner clears the event, with a bound in case it stays
  // set.
  for (int i = 0; i < 5 && monitor_event_.is_set(); ++i) scanner.get_next_scanned_item(std::nullopt);
  // Without this the final wait could return at once on an event left set earlier and prove
  // nothing.
  ASSERT_FALSE(monitor_event_.is_set());
  // Second is already followed, so this request has nothing to list and tests just the wake-up.
  // Joining before the wait is fine because the event stays set until the monitor side deals with
  // it.
  std::thread drive([&] { scanner.queue_msync_request(MsyncRequest(id_of(second), 1)); });
  drive.join();
  EXPECT_TRUE(monitor_event_.wait(Seconds(20.0)));
}

}  // namespace
}  // namespace quarn
