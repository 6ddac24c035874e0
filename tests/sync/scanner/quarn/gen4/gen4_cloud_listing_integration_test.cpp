// The mirror mode's full listing against the loopback service over real HTTPS: what a start hands
// out, paging to the service's completion mark, the retries through a "self" link (and never to
// another host), the attempt cap, a listing cut short, the root that is gone, and which feed events
// start a listing.
#include "sync/scanner/quarn/gen4/gen4_quarn_fs_scanner.h"

#include <gtest/gtest.h>

#include <map>

#include "support/quarn_native_state_samples.h"
#include "support/recording_app_metric_sink.h"
#include "support/temp_dir.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/monitor/fs_monitor.h"
#include "sync/preferences_manager.h"
#include "sync/scanner/quarn/feed_fixture.h"
#include "sync/scanner/quarn/gen4/quarn_listing_spool.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using test_support::cloud_file_id;
using test_support::cloud_folder_id;
using test_support::cloud_state;

constexpr const char* kCloud = "quarn_3";
// Requests are matched by exact path, with the query kept apart, so this also finds pages and
// retries that carry other parameters.
const std::string kListingPath = "/2.0/folders/0/items";

// Builds a real scanner over the loopback service, with the shadow, the clock and the waits under
// the test's control. A test fills the service and shadow_, calls make() and start(), and reads
// with drain(). What the shadow holds and the listing does not is expected back as a delete.
class Gen4ListingTest : public test_support::FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    // Holds LAST_GAT_CALL and the control events. The monitor state below lives in a database file
    // of its own.
    DBModel::init((dir_ / "sync.db").string(),
                  {&ControlEventCurrentVersion::model_class(), &PersistentState::model_class()});
    store_ = std::make_unique<QuarnMonitorStateStore>((dir_ / "monitor_state.db").string(),
                                                      std::make_shared<QuarnNativeStateTableCodec>());
    sink_ = std::make_shared<test_support::RecordingAppMetricSink>();
    set_app_metric_sink(sink_);
  }
  void TearDown() override {
    // The scanner uses the store's lock items and the metric sink, so it goes before both. The
    // databases are closed after their users, and the service that the scanner talks to stops
    // last.
    scanner_.reset();
    store_.reset();
    set_app_metric_sink(nullptr);
    QuarnMonitorStateDBModel::close();
    DBModel::close();
    FeedServiceTest::TearDown();
  }

  // The feed's present end: a scanner started from it sees only the events written afterwards.
  std::string now_position() {
    return api->get_events("now", 0).quarn_item_json()["next_stream_position"].get<std::string>();
  }

  // Connects builder, stream and scanner. Without a position the start has to list everything, and
  // with one it can go on from the feed. The new scanner is built before the assignment drops an
  // old one, so tests that call this in a loop reset scanner_ first to avoid having two alive.
  Gen4QuarnFSScanner& make(std::optional<std::string> position) {
    auto builder = std::make_shared<Gen4QuarnNativeStateBuilder>(cloud_folder_id("0"));
    auto feed_states = std::make_shared<QuarnOlvecNativeStateSource>(
        builder, [this] { return std::optional<std::string>(std::to_string(alice)); });
    auto stream = std::make_shared<QuarnOlvecStream>(api, std::move(position), feed_states,
                                                     QuarnOlvecStreamOptions{200, realtime_options()});
    ControlEventProcessorOptions control;
    control.sleep = [](std::chrono::seconds, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Holds the control event thread in its sleep until stop, so it does not keep making passes
      // while a test runs.
      cv.wait(lock, stop, [] { return false; });
    };
    scanner_ = std::make_unique<Gen4QuarnFSScanner>(Gen4QuarnFSScannerArguments{
        .item_change_count = [] { return std::uint64_t{0}; },
        .scanner = {.scanner_name = "Gen4QuarnFSScanner",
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
                    .shadow = [this](const NativeID& id) -> NativeStatePtr {
                      const auto found = shadow_.find(std::get<QuarnNativeID>(id));
                      // Null tells the scanner that the item is unknown, which is what decides
                      // whether a moved folder needs a listing.
                      return found == shadow_.end() ? nullptr : found->second;
                    }},
        .api = api,
        .listing_native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder),
        .api_url = service->api_url(),
        .spool_folder = dir_.path(),
        .shadow_native_ids =
            [this] {
              // Ids from here that the listing did not bring are handed out as deletes.
              std::vector<NativeID> ids;
              for (const auto& [id, state] : shadow_) ids.emplace_back(id);
              return ids;
            },
        .clock = [this] { return now_; },
        .wait = [this](double seconds) {
          waits_.push_back(seconds);
          // Moving the clock by the time waited lets back-off delays pass without real waiting.
          now_ += seconds;
        },
        .control_event_options = std::move(control),
    });
    return *scanner_;
  }

  // Everything the listing hands out until it stops or fails.
  std::vector<QuarnScannedItemPtr> drain(Gen4QuarnFSScanner& scanner) {
    std::vector<QuarnScannedItemPtr> out;
    // A null item does not end the loop, since the listing may still be loading; started() turning
    // false does, after completion as well as after a failed attempt. The count keeps a listing
    // that never ends from hanging the test.
    for (int i = 0; i < 10000 && scanner.scan_buffer().started(); ++i) {
      if (auto item = scanner.get_next_scanned_item(1.0)) {
        out.push_back(std::static_pointer_cast<const QuarnScannedItem>(item));
      }
    }
    return out;
  }
  static std::vector<std::string> names_of(const std::vector<QuarnScannedItemPtr>& items, bool deleted) {
    std::vector<std::string> names;
    for (const auto& item : items) {
      if (item->is_deleted_state() != deleted) continue;
      // A deleted item has no native state and hence no name, so deletes are listed by id.
      names.push_back(deleted ? item->quarn_native_id().quarn_id : item->native_state()->name());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<AppMetric> metrics_of(const std::string& type) const {
    std::vector<AppMetric> found;
    for (const auto& metric : sink_->metrics()) {
      if (metric.metric_type == type) found.push_back(metric);
    }
    return found;
  }
  std::vector<local_service::LoggedRequest> listing_requests() const { return requests_to(kListingPath); }

  // A tree of three items: folder A with a.txt, and top.txt; the shadow also knows one stale file.
  void three_items_and_a_stale_one() {
    // a.txt lies inside A, so it shows up only if the listing covers the whole tree. 999 exists
    // nowhere on the service and has to come back as the one delete.
    const auto folder = service->create_folder(alice, 0, "A");
    service->upload_file(alice, std::stoll(folder["id"].get<std::string>()), "a.txt", "a");
    service->upload_file(alice, 0, "top.txt", "t");
    shadow_[cloud_file_id("999")] = cloud_state(cloud_file_id("999"), "stale.txt");
  }
  local_service::FaultRule transient_with_link(const std::string& link, int times = 1) {
    local_service::FaultRule rule;
    rule.method = "GET";
    rule.path = kListingPath;
    rule.status = 503;
    rule.code = "unavailable";
    rule.times = times;
    // Without a link the header is left out altogether, which is a different case from a link that
    // may not be followed.
    if (!link.empty()) rule.headers = {{"Link", "<" + link + ">; rel=\"self\""}};
    return rule;
  }

  // Members are destroyed in reverse order, so the folder outlives the store's files, and
  // scanner_, declared last, goes before the members its callbacks reach through `this`.
  quarn::testing::TempDir dir_;
  std::unique_ptr<QuarnMonitorStateStore> store_;
  ExecutorActivity activity_{kCloud};
  Multievent monitor_event_;
  std::unordered_map<QuarnNativeID, NativeStatePtr> shadow_;
  std::shared_ptr<test_support::RecordingAppMetricSink> sink_;
  double now_ = 100.0;
  std::vector<double> waits_;
  std::unique_ptr<Gen4QuarnFSScanner> scanner_;
};

TEST_F(Gen4ListingTest, AStartWithoutAPositionListsTheRootTheItemsThenTheDeletes) {
  three_items_and_a_stale_one();
  auto& scanner = make(std::nullopt);
  scanner.start();
  const auto items = drain(scanner);
  ASSERT_FALSE(items.empty());
  // The root is handed out before its content and has an empty name, which is the "" in the names
  // below.
  EXPECT_EQ(items.front()->quarn_native_id(), cloud_folder_id("0"));
  EXPECT_EQ(names_of(items, false), (std::vector<std::string>{"", "A", "a.txt", "top.txt"}));
  EXPECT_EQ(names_of(items, true), std::vector<std::string>{"999"});
  EXPECT_TRUE(items.back()->is_deleted_state()) << "deletes come after every listed item";
  const auto sizes = metrics_of("GAT_SIZE");
  ASSERT_EQ(sizes.size(), 1u);
  // The root counts too: three items and the root make 4.
  EXPECT_EQ(sizes[0].key_values["gat_size"], 4);
  EXPECT_EQ(metrics_of("FULL_SCAN_INITIATED").at(0).extra_tags.at("reason"), "Startup");
  EXPECT_TRUE(read_persistent_state("LAST_GAT_CALL").has_value());
  EXPECT_TRUE(scanner.stream_position().has_value()) << "the feed was moved to its end before the listing";
  for (const auto& item : items) {
    // Not every item carries a sequence id. Where one does, the scanner must have recorded the
    // same id when handing the item out.
    if (item->sequence_id()) {
      EXPECT_EQ(scanner.sequence_ids().get(item->quarn_native_id()), item->sequence_id());
    }
  }
}

TEST_F(Gen4ListingTest, AStartWithAStoredPositionAvoidsTheListing) {
  three_items_and_a_stale_one();
  auto& scanner = make(now_position());
  scanner.start();
  // The start alone does not settle it; this call lets the scanner decide between feed and
  // listing.
  scanner.get_next_scanned_item(0.0);
  EXPECT_FALSE(scanner.scan_buffer().started());
  EXPECT_TRUE(listing_requests().empty());
  EXPECT_EQ(metrics_of("FULL_SCAN_AVOIDED").size(), 1u);
}

TEST_F(Gen4ListingTest, PagesAreFollowedUntilTheServiceSaysTheListingIsComplete) {
  three_items_and_a_stale_one();
  service->set_listing_options({.page_size = 1});
  auto& scanner = make(std::nullopt);
  scanner.start();
  const auto items = drain(scanner);
  EXPECT_EQ(names_of(items, false), (std::vector<std::string>{"", "A", "a.txt", "top.txt"}));
  EXPECT_EQ(names_of(items, true), std::vector<std::string>{"999"});
  // Three items at one per page make three requests: the root takes no page, and the completion
  // mark on the last page saves a fourth request.
  EXPECT_EQ(listing_requests().size(), 3u);
}

// An item missing from a partial listing may simply be on the part that never came. Handing out
// deletes would then remove items that still exist, so none may come before the listing is
// complete.
TEST_F(Gen4ListingTest, AListingCutShortHandsOutNoDeletesAndIsStartedAgainLater) {
  struct Case {
    const char* name;
    std::function<void(local_service::LocalService&)> cut;
  };
  const std::vector<Case> cases = {
      {"a page with neither a next marker nor the completion mark",
       [](local_service::LocalService& s) { s.set_listing_options({.page_size = 2, .stop_after_pages = 1}); }},
      {"a body that ends in the middle",
       [](local_service::LocalService& s) {
         local_service::FaultRule rule;
         rule.method = "GET";
         rule.path = kListingPath;
         rule.transport.truncate_body = 60;
         rule.times = -1;
         s.add_fault(rule);
       }},
  };
  three_items_and_a_stale_one();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The truncating fault has no limit of its own and would spoil a later case.
    service->clear_faults();
    service->set_listing_options({});
    c.cut(*service);
    auto& scanner = make(std::nullopt);
    scanner.start();
    const auto items = drain(scanner);
    EXPECT_TRUE(names_of(items, true).empty());
    EXPECT_TRUE(scanner.scan_buffer().is_active()) << "the listing waits to start again";
    EXPECT_TRUE(scanner.scan_buffer().next_retry_delay().has_value());
    // The time is stored only for a complete listing. Stored earlier, it would end a pending
    // control event although no full listing took place.
    EXPECT_FALSE(read_persistent_state("LAST_GAT_CALL").has_value());
    scanner_.reset();
  }
}

TEST_F(Gen4ListingTest, ATransientFailureIsRetriedThroughASameHostSelfLink) {
  three_items_and_a_stale_one();
  // The extra `via=self` is in no request the scanner would build itself, so finding it in the
  // second request proves that the link was used.
  const std::string self = service->api_url() + "folders/0/items?view=subfolder_sync_forked_tree&via=self";
  service->add_fault(transient_with_link(self));
  auto& scanner = make(std::nullopt);
  scanner.start();
  const auto items = drain(scanner);
  EXPECT_EQ(names_of(items, true), std::vector<std::string>{"999"});
  const auto requests = listing_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query_string.find("via=self") != std::string::npos, true) << requests[1].query_string;
}

TEST_F(Gen4ListingTest, ASelfLinkToAnotherHostIsNotFollowed) {
  local_service::LocalService other;
  other.start();
  three_items_and_a_stale_one();
  // The first link leads to another port, the second to the right port over plain http, and the
  // third has the right scheme, host and port but carries user info. None of them may be followed.
  const std::vector<std::string> foreign = {
      other.api_url() + "folders/0/items?view=subfolder_sync_forked_tree",
      "http://127.0.0.1:" + std::to_string(service->port()) + "/2.0/folders/0/items?view=subfolder_sync_forked_tree",
      "https://alice:pw@127.0.0.1:" + std::to_string(service->port()) + "/2.0/folders/0/items",
  };
  for (const std::string& link : foreign) {
    SCOPED_TRACE(link);
    // The expected count of two is for a single link, so earlier requests must not add to it.
    service->clear_requests();
    service->add_fault(transient_with_link(link));
    auto& scanner = make(std::nullopt);
    scanner.start();
    const auto items = drain(scanner);
    EXPECT_EQ(names_of(items, true), std::vector<std::string>{"999"}) << "the canonical endpoint was retried";
    const auto requests = listing_requests();
    ASSERT_EQ(requests.size(), 2u);
    // An equal query means that the scanner repeated its own address and took nothing from the
    // link.
    EXPECT_EQ(requests[1].query_string, requests[0].query_string);
    scanner_.reset();
  }
  EXPECT_TRUE(other.requests().empty()) << "nothing, and no token, went to the other host";
  other.stop();
}

// An attempt makes at most 20 requests. Of the 25 failures the first attempt uses up 20 and the
// second meets the other 5.
TEST_F(Gen4ListingTest, TwentyTransientFailuresEndTheAttemptAndTheRestartWaitsLonger) {
  three_items_and_a_stale_one();
  const std::string self = service->api_url() + "folders/0/items?view=subfolder_sync_forked_tree";
  service->add_fault(transient_with_link(self, 25));
  auto& scanner = make(std::nullopt);
  scanner.start();
  const auto first = drain(scanner);
  EXPECT_TRUE(names_of(first, true).empty());
  EXPECT_EQ(listing_requests().size(), 20u);
  // This is already the delay for a further failure: the restart now pending waits 5, and the one
  // after it would wait 10.
  EXPECT_EQ(scanner.scan_buffer().next_retry_delay(), 10.0) << "the next restart waits twice as long";
  // The restart comes only once its delay passed; then it fails 5 more times and completes.
  while (!scanner.scan_buffer().started()) scanner.get_next_scanned_item(1.0);
  // The clock began at 100, so with a delay of 5 the restart cannot come before 105. Waits between
  // retries move the clock as well, hence only a lower bound.
  EXPECT_GE(now_, 105.0);
  const auto second = drain(scanner);
  EXPECT_EQ(names_of(second, true), std::vector<std::string>{"999"});
  // 20 requests of the first attempt, 5 more failures and the one that succeeds.
  EXPECT_EQ(listing_requests().size(), 26u);
}

// A foreign link still leads to a retry at the scanner's own address, but with no link at all the
// attempt ends after a single request.
TEST_F(Gen4ListingTest, ATransientFailureWithoutAnyLinkEndsTheAttempt) {
  three_items_and_a_stale_one();
  service->add_fault(transient_with_link(""));
  auto& scanner = make(std::nullopt);
  scanner.start();
  EXPECT_TRUE(names_of(drain(scanner), true).empty());
  EXPECT_EQ(listing_requests().size(), 1u);
}

TEST_F(Gen4ListingTest, ARootThatIsGoneIsReportedInsteadOfRetried) {
  for (const unsigned status : {403u, 404u}) {
    SCOPED_TRACE(status);
    service->clear_requests();
    local_service::FaultRule gone;
    gone.method = "GET";
    gone.path = kListingPath;
    gone.status = status;
    gone.code = status == 404 ? "not_found" : "forbidden";
    // The fault does not run out, so a scanner that did retry would show up as further requests in
    // the count below.
    gone.times = -1;
    service->add_fault(gone);
    auto& scanner = make(std::nullopt);
    scanner.start();
    bool reported = false;
    // The failure may surface in a later read than the first, so a few reads are allowed, but not
    // endlessly many.
    for (int i = 0; i < 10 && !reported; ++i) {
      try {
        scanner.get_next_scanned_item(1.0);
      } catch (const ScannerInconsistencyRootFolderMissing&) {
        reported = true;
      }
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(listing_requests().size(), 1u);
    service->clear_faults();
    scanner_.reset();
  }
}

// Which feed events start a listing, through the feed the service writes.
TEST_F(Gen4ListingTest, FeedEventsTheShadowCannotFollowStartAListing) {
  const auto known = service->create_folder(alice, 0, "Known");
  const auto into = service->create_folder(alice, 0, "Into");
  const auto unknown = service->create_folder(alice, 0, "Unknown");
  const auto stranger = service->create_folder(alice, 0, "Stranger");
  const auto file = service->upload_file(alice, 0, "f.txt", "f");
  const auto id_of = [](const nlohmann::json& item) { return std::stoll(item["id"].get<std::string>()); };
  // Only Known, Into and the root enter the shadow. Unknown, Stranger and f.txt stay out, so the
  // same kind of move can be tried with a known and an unknown folder.
  for (const auto* folder : {&known, &into}) {
    const auto id = cloud_folder_id((*folder)["id"].get<std::string>());
    shadow_[id] = cloud_state(id, (*folder)["name"].get<std::string>());
  }
  shadow_[cloud_folder_id("0")] = cloud_state(cloud_folder_id("0"), "");
  // Taken after the folders were created, so their creation events are not read again and cannot
  // start a listing.
  auto& scanner = make(now_position());
  scanner.start();
  // Writes an event straight into the feed for the types no service call here produces. The source
  // is the folder's real description, and the event id joins type and item id, so two entries
  // differ as long as one of these does.
  const auto raw_event = [&](const std::string& type, const nlohmann::json& item) {
    nlohmann::json source = api->get_folder_info(item["id"].get<std::string>()).quarn_item_json();
    service->append_raw_entry(alice, {{"type", "event"},
                                      {"event_id", type + "-" + item["id"].get<std::string>()},
                                      {"event_type", type},
                                      {"source", source}});
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string reason;  // empty: no listing
  };
  const std::vector<Case> cases = {
      {"a folder is synced", [&] { service->set_sync_state(alice, id_of(unknown), "synced"); }, "OlvecEventItemSync"},
      {"a folder is unsynced", [&] { service->set_sync_state(alice, id_of(unknown), "not_synced"); },
       "OlvecEventItemUnsync"},
      {"a folder is copied", [&] { raw_event("ITEM_COPY", into); }, "OlvecEventItemCopy"},
      {"the client is out of date", [&] { raw_event("OUT_OF_DATE", into); }, "OlvecEventOutOfDate"},
      {"a known folder moves into a known one", [&] { service->move(alice, id_of(known), id_of(into)); }, ""},
      {"an unknown folder moves", [&] { service->move(alice, id_of(stranger), id_of(into)); }, "OlvecEventItemMove"},
      {"a moved file's lock cannot be fetched",
       [&] {
         // The file's description fails three times while the move itself succeeds. f.txt is not
         // in the shadow either, yet the expected reason is the failed build, not the unknown
         // item.
         local_service::FaultRule failing;
         failing.method = "GET";
         failing.path = "/2.0/files/" + file["id"].get<std::string>();
         failing.status = 500;
         failing.times = 3;
         service->add_fault(failing);
         service->move(alice, id_of(file), id_of(into));
       },
       "OLVEC_SCANNED_ITEM_BUILD_FAILURE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The metrics pile up over all the cases, so a case is judged by what was added since these
    // counts.
    const std::size_t listings_before = metrics_of("FULL_SCAN_INITIATED").size();
    const std::size_t avoided_before = metrics_of("FULL_SCAN_AVOIDED").size();
    c.act();
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i) {
      scanner.get_next_scanned_item(1.0);
      // Either metric is an answer: a move within known folders is reported as a listing avoided,
      // so the case without a listing need not wait for a timeout.
      seen = metrics_of("FULL_SCAN_INITIATED").size() > listings_before ||
             metrics_of("FULL_SCAN_AVOIDED").size() > avoided_before;
      // Waits only when no event is queued, giving the notifier time to bring the new one; the
      // wait is limited, and so is the number of rounds.
      if (!seen && scanner.olvec_data_source()->queued_events() == 0) monitor_event_.wait(Seconds(5.0));
    }
    ASSERT_TRUE(seen);
    const auto listings = metrics_of("FULL_SCAN_INITIATED");
    if (c.reason.empty()) {
      EXPECT_EQ(listings.size(), listings_before);
    } else {
      ASSERT_EQ(listings.size(), listings_before + 1);
      EXPECT_EQ(listings.back().extra_tags.at("reason"), c.reason);
    }
    // Finishes the listing just started, so the next case does not begin in the middle of it.
    // Without a listing this returns at once.
    drain(scanner);
  }
}

// ---- The spool on its own

class TextStream final : public ReadableStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  std::optional<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), std::min<std::size_t>(7, text_.size() - at_));
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

TEST(QuarnListingSpoolTest, PagesAreSpooledAsTheyArriveAndABrokenPageLeavesNothing) {
  quarn::testing::TempDir dir;
  QuarnListingSpool spool(dir.path());
  // The "items" inside "ignored" must not be taken for the listing's own: only the two objects of
  // the outer array count. The nested value checks that an item is kept whole.
  TextStream first(R"({"ignored": {"items": [1]}, "items": [{"id": "1", "nested": {"a": [1, {"b": 2}]}}, {"id": "2"}],
                      "next_marker": "c1-2"})");
  const QuarnListingPage page = spool.append_page(first);
  EXPECT_EQ(page.item_count, 2u);
  EXPECT_EQ(page.next_marker, "c1-2");
  EXPECT_FALSE(page.complete);
  struct Broken {
    const char* name;
    std::string body;
  };
  // Three of these bodies contain id 3, and in two of them it is a complete item ahead of the
  // fault. Whatever was spooled of such a page has to be taken back when the error is thrown.
  for (const Broken& b : std::vector<Broken>{{"truncated", R"({"items": [{"id": "3"}, {"id": )"},
                                             {"not a listing", R"([{"id": "3"}])"},
                                             {"no items", R"({"complete": true})"},
                                             {"an item that is no object", R"({"items": [{"id": "3"}, 4]})"}}) {
    SCOPED_TRACE(b.name);
    TextStream broken(b.body);
    EXPECT_THROW(spool.append_page(broken), ListingParseError);
  }
  // Uses id 3 again, so a leftover from a broken page would show up as an additional item below.
  TextStream last(R"({"items": [{"id": "3", "name": "line\nbreak"}], "complete": true})");
  EXPECT_TRUE(spool.append_page(last).complete);
  std::vector<nlohmann::json> read;
  while (auto item = spool.next_item()) read.push_back(*item);
  // Two items from the first page and one from the last, read back in the order they arrived.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]["nested"]["a"][1]["b"], 2);
  // In the raw string the \n is a JSON escape; here it is a real line break, so the escape
  // survived spooling and was decoded once.
  EXPECT_EQ(read[2]["name"], "line\nbreak");
}

TEST(QuarnListingHostTest, OnlyTheConfiguredHostMayBeFollowed) {
  const std::string api_url = "https://api.example.com/2.0/";
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://api.example.com/2.0/folders/0/items?marker=x", true},
                                         {"https://API.example.com:443/2.0/folders/0/items", true},
                                         {"http://api.example.com/2.0/folders/0/items", false},
                                         {"https://api.example.com:8443/2.0/folders/0/items", false},
                                         {"https://evil.example.com/2.0/", false},
                                         {"https://user@api.example.com/2.0/", false},
                                         {"https://api.example.com@evil.example.com/2.0/", false},
                                         {"https://api.example.com.evil.example.com/", false},
                                         {"//api.example.com/2.0/", false},
                                         {"", false}}) {
    EXPECT_EQ(is_same_api_host(c.url, api_url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace quarn
