// The drive mode's folder listings against the loopback service over real HTTPS: what one listing
// hands out and deletes, the repair from the recent cache, the stale filter, three failures and the
// folder given up, the priority order, and a folder of 2,500 children listed across pages, with
// nothing deleted when a page fails.
#include "sync/scanner/quarn/morvik/quarn_folder_scan_buffer_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sync/scanner/quarn/morvik/morvik_scan_fixture.h"

namespace quarn {
namespace {

using test_support::cloud_file_id;
using test_support::cloud_folder_id;

class FolderScanTest : public test_support::MorvikScanTest {
 protected:
  // A listing answer refused with 400 (not retried by the facade), `times` times (negative: always).
  void refuse_listing(const std::string& folder_id, int times, const std::string& query_contains = "") {
    // With an empty `query_contains` the rule hits the folder's first page too, so a listing fails
    // at once. With "offset=1000" the first page still succeeds and the second one fails.
    local_service::FaultRule refused;
    refused.method = "GET";
    refused.path = "/2.0/folders/" + folder_id + "/items";
    refused.query_contains = query_contains;
    refused.status = 400;
    refused.code = "bad_request";
    refused.times = times;
    service->add_fault(refused);
  }
};

// The service holds A and B in D, while the shadow knows A and C there. A and B are therefore
// listed, and C, which no page names, comes out as a delete: three items in all.
TEST_F(FolderScanTest, AListingHandsOutTheChildrenThenDeletesTheKnownChildrenItDidNotName) {
  const auto folder = service->create_folder(alice, 0, "D");
  const auto a = service->upload_file(alice, number_of(folder), "A", "a");
  service->upload_file(alice, number_of(folder), "B", "b");
  const auto d = cloud_folder_id(id_of(folder));
  shadow_.put(d, cloud_folder_id("0"), "D");
  shadow_.put(cloud_file_id(id_of(a)), d, "A");
  shadow_.put(cloud_file_id("999999"), d, "C");

  auto& collection = make_collection();
  collection.scan_folders({{id_of(folder), 0}});
  const auto items = drain(collection);
  ASSERT_EQ(items.size(), 3u);
  // Sorted so that the check does not depend on the order in which the service lists the children.
  std::vector<std::string> listed = names_of(items);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(deleted_ids(items), std::vector<std::string>{"999999"});
  EXPECT_TRUE(items.back()->is_deleted_state()) << "the deletes come after the listing";
  // The delete is inferred from a name that is missing, not read from an answer, so it carries
  // neither a state nor a sequence id.
  EXPECT_EQ(items.back()->native_state(), nullptr);
  EXPECT_EQ(items.back()->sequence_id(), std::nullopt);
  // Each listed child's sequence id is now known.
  EXPECT_EQ(sequence_ids_->get(cloud_file_id(id_of(a))), sequence_id_of(id_of(a)));
}

// The listing always reports the file at `listed`. A cached item at `listed` + 2 shows that the
// answer lags behind the feed: under the same parent the cached state is handed out in its place,
// under another parent the file has left this folder and nothing is handed out. At an equal id the
// listing stands.
TEST_F(FolderScanTest, AChildOlderThanTheFeedsRecentItemIsRepairedFromItOrDropped) {
  const auto folder = service->create_folder(alice, 0, "D");
  const auto other = service->create_folder(alice, 0, "E");
  const auto file = service->upload_file(alice, number_of(folder), "listed.txt", "x");
  const auto id = cloud_file_id(id_of(file));
  const std::int64_t listed = sequence_id_of(id_of(file));
  const auto cached_item = [&](const std::string& parent, std::int64_t sequence_id) {
    // Same id as the uploaded file but another name, so the name handed out tells which of the two
    // sources won.
    auto state = QuarnNativeState::make({.native_id = id,
                                         .item_type = ItemType::FILE,
                                         .parent_native_id = cloud_folder_id(parent),
                                         .name = "from-the-feed.txt",
                                         .size = 1,
                                         .is_deleted = false,
                                         .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                         .checksum = std::string("abc"),
                                         .owner_id = std::to_string(alice)});
    return std::make_shared<const QuarnScannedItem>(ScannedItemType::NEW_STATE, id, std::move(state), sequence_id);
  };
  struct Case {
    const char* name;
    std::string cached_parent;
    std::int64_t cached_sequence_id;
    std::vector<std::string> expected;  // the names handed out
    bool stale;                         // STALE_FOLDER_GET recorded
  };
  const std::vector<Case> cases = {
      {"a later item under the same parent", id_of(folder), listed + 2, {"from-the-feed.txt"}, true},
      {"a later item under another parent", id_of(other), listed + 2, {}, true},
      {"an item not later than the listing", id_of(folder), listed, {"listed.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty cache, because a store replaces an entry only for a higher sequence
    // id: the last case, at `listed`, would otherwise leave the entry at `listed` + 2 in place.
    recent_cache_ = std::make_shared<RecentOlvecEventCache>(store_->codec(), 300.0, [this] { return cache_now_; });
    recent_cache_->store(id, cached_item(c.cached_parent, c.cached_sequence_id));
    // The sink gathers metrics over all cases, so each case is judged by the difference.
    const std::size_t stale_before = metrics_named("STALE_FOLDER_GET");
    // Drops what the previous case learnt about the file, so that only the cached item decides the
    // outcome.
    forget_sequence_ids();
    auto& collection = make_collection();
    collection.scan_folders({{id_of(folder), 0}});
    EXPECT_EQ(names_of(drain(collection)), c.expected);
    EXPECT_EQ(metrics_named("STALE_FOLDER_GET") - stale_before, c.stale ? 1u : 0u);
  }
  // The first metric belongs to the first case, where the cached parent is the listed folder
  // itself; that is why the parent tag is compared with that folder.
  const auto stale = metrics_of("STALE_FOLDER_GET");
  ASSERT_FALSE(stale.empty());
  EXPECT_EQ(stale.front().module, "morvik_quarn_fs_scanner");
  EXPECT_EQ(stale.front().extra_tags.at("olvec_cached_scanned_item.parent"), to_string(NativeID(cloud_folder_id(id_of(folder)))));
  EXPECT_EQ(stale.front().extra_tags.at("native_id"), to_string(NativeID(id)));
}

// All three files are known at exactly the sequence id the listing will report, so none of them is
// later. "same" is dropped because the shadow already has it in this folder; "moved" passes
// because the shadow has it under the root, and "unknown" because the shadow lacks it.
TEST_F(FolderScanTest, AChildNotLaterThanKnownPassesOnlyWhenItTellsTheShadowSomething) {
  const auto folder = service->create_folder(alice, 0, "D");
  const auto d = cloud_folder_id(id_of(folder));
  const auto same = service->upload_file(alice, number_of(folder), "same", "s");
  const auto moved = service->upload_file(alice, number_of(folder), "moved", "m");
  const auto unknown = service->upload_file(alice, number_of(folder), "unknown", "u");
  shadow_.put(d, cloud_folder_id("0"), "D");
  shadow_.put(cloud_file_id(id_of(same)), d, "same");
  shadow_.put(cloud_file_id(id_of(moved)), cloud_folder_id("0"), "moved");  // the shadow has it elsewhere
  for (const auto* item : {&same, &moved, &unknown}) {
    sequence_ids_->set(cloud_file_id(id_of(*item)), sequence_id_of(id_of(*item)));
  }
  auto& collection = make_collection();
  collection.scan_folders({{id_of(folder), 0}});
  std::vector<std::string> names = names_of(drain(collection));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"moved", "unknown"}));
}

// The failing folder has the higher weight, 5 against 1, so it is tried first, and "n.txt" can
// come out only if giving up leaves the rest of the queue alive. The known child 777777 would be
// deleted if a refused answer were taken for an empty folder.
TEST_F(FolderScanTest, ThreeFailedListingsGiveTheFolderUpAndTheNextFolderIsRead) {
  const auto failing = service->create_folder(alice, 0, "Failing");
  const auto next = service->create_folder(alice, 0, "Next");
  service->upload_file(alice, number_of(next), "n.txt", "n");
  const auto f = cloud_folder_id(id_of(failing));
  shadow_.put(f, cloud_folder_id("0"), "Failing");
  shadow_.put(cloud_file_id("777777"), f, "known");
  refuse_listing(id_of(failing), -1);

  auto& collection = make_collection();
  collection.scan_folders({{id_of(failing), 5}, {id_of(next), 1}});
  const auto items = drain(collection);
  // Each listing ends at its refused first page, so three requests mean three listings.
  EXPECT_EQ(listing_requests(id_of(failing)), 3u);
  EXPECT_EQ(names_of(items), std::vector<std::string>{"n.txt"});
  EXPECT_TRUE(deleted_ids(items).empty()) << "a folder that could not be listed deletes nothing";

  // Asked for again, the folder is listed anew (and, the fault gone, completely).
  service->clear_faults();
  // The same collection is used again, which shows that giving a folder up is not remembered
  // against it. The folder really is empty on the service, so a complete listing now deletes
  // 777777.
  collection.scan_folders({{id_of(failing), 0}});
  EXPECT_EQ(deleted_ids(drain(collection)), std::vector<std::string>{"777777"});
}

// Each folder holds one file named after it, so the order of the names is the order in which the
// folders were read.
TEST_F(FolderScanTest, HigherWeightsAreReadFirstAndAWaitingFolderCanBeReweighted) {
  const auto low = service->create_folder(alice, 0, "Low");
  const auto high = service->create_folder(alice, 0, "High");
  const auto other = service->create_folder(alice, 0, "Other");
  service->upload_file(alice, number_of(low), "in-low", "l");
  service->upload_file(alice, number_of(high), "in-high", "h");
  service->upload_file(alice, number_of(other), "in-other", "o");
  struct Case {
    const char* name;
    std::optional<std::int64_t> low_weight_update;
    std::vector<std::string> expected;
  };
  // The starting weights are low 1, high 5, other 3. Raised to 9, the low folder leads. Set to 5,
  // it ties with the high one but was pushed later, so it comes second, still ahead of the 3.
  const std::vector<Case> cases = {
      {"by weight", std::nullopt, {"in-high", "in-other", "in-low"}},
      {"the low one raised to 9 before it is taken", 9, {"in-low", "in-high", "in-other"}},
      {"equal weights in the order of their last push", 5, {"in-high", "in-low", "in-other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_sequence_ids();
    auto& collection = make_collection();
    collection.scan_folders({{id_of(low), 1}, {id_of(high), 5}, {id_of(other), 3}});
    if (c.low_weight_update) collection.update_folder_scan({id_of(low), *c.low_weight_update});
    // An update moves the waiting folder and does not add a second entry, so the count stays at
    // three.
    EXPECT_EQ(collection.waiting_count(), 3u);
    EXPECT_EQ(names_of(drain(collection)), c.expected);
  }
  // A folder that does not wait is not queued by an update.
  auto& collection = make_collection();
  // Nothing waits in this new collection, so the update has no entry to change and must leave it
  // inactive.
  collection.update_folder_scan({id_of(low), 4});
  EXPECT_FALSE(collection.is_active());
}

TEST_F(FolderScanTest, AFolderOfTwoThousandFiveHundredChildrenIsListedAcrossPagesAndAFailedPageDeletesNothing) {
  const auto big = service->create_folder(alice, 0, "Big");
  std::vector<std::string> ids;
  // The number is padded to four digits, so "c0000" to "c2499" are all distinct names.
  for (int i = 0; i < 2500; ++i) ids.push_back(id_of(service->create_folder(alice, number_of(big), fmt::format("c{:04}", i))));
  const auto b = cloud_folder_id(id_of(big));
  shadow_.put(b, cloud_folder_id("0"), "Big");
  shadow_.put(cloud_folder_id("888888"), b, "gone");
  // One known child for each page of 1000: index 0 on the first, 1500 on the second and 2499 on
  // the third. The last two are on pages the failing run never gets, and would be deleted if
  // unread were taken for gone.
  for (const std::size_t index : {std::size_t{0}, std::size_t{1500}, std::size_t{2499}}) {
    shadow_.put(cloud_folder_id(ids[index]), b, fmt::format("c{:04}", index));
  }

  // A page that fails every time: the folder is given up after three listings, and no child is
  // deleted, neither the one that is gone nor those of the pages never read.
  refuse_listing(id_of(big), -1, "offset=1000");
  auto& failing = make_collection();
  failing.scan_folders({{id_of(big), 0}});
  const auto partial = drain(failing);
  EXPECT_TRUE(deleted_ids(partial).empty());
  // Each attempt reads the first page and is refused at the second, and three attempts of two
  // requests make six.
  EXPECT_EQ(listing_requests(id_of(big)), 6u) << "three listings of two pages each";

  service->clear_faults();
  // The offsets checked at the end must come from the second run alone.
  service->clear_requests();
  // The failing run may have learnt the sequence ids of the first page. Child 0, which the shadow
  // has in this very folder, would then be filtered as not later, and the count would fall short
  // of 2500.
  forget_sequence_ids();
  auto& collection = make_collection();
  collection.scan_folders({{id_of(big), 0}});
  const auto items = drain(collection);
  const std::vector<std::string> names = names_of(items);
  EXPECT_EQ(names.size(), 2500u);
  // As many distinct names as items: no child is handed out twice at a page border.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 2500u);
  EXPECT_EQ(deleted_ids(items), std::vector<std::string>{"888888"});
  std::vector<std::string> offsets;
  for (const auto& request : requests_to("/2.0/folders/" + id_of(big) + "/items")) {
    // A request without an offset parameter counts as one for the first page.
    std::string offset = "0";
    for (const auto& [key, value] : request.query) {
      if (key == "offset") offset = value;
    }
    offsets.push_back(offset);
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "1000", "2000"}));
}

TEST_F(FolderScanTest, AFolderThatChangesWhileItIsListedIsListedAgainBeforeAnythingIsDeleted) {
  const auto big = service->create_folder(alice, 0, "Big");
  // 1001 is the smallest number of children that needs a second page at 1000 a page.
  for (int i = 0; i < 1001; ++i) service->create_folder(alice, number_of(big), fmt::format("c{:04}", i));
  const auto b = cloud_folder_id(id_of(big));
  shadow_.put(b, cloud_folder_id("0"), "Big");
  shadow_.put(cloud_folder_id("888888"), b, "gone");
  // The second page answers as if a child had been removed since the first.
  local_service::FaultRule shrunk;
  shrunk.method = "GET";
  shrunk.path = "/2.0/folders/" + id_of(big) + "/items";
  shrunk.query_contains = "offset=1000";
  shrunk.status = 200;
  shrunk.content_type = "application/json";
  // The total of 1000 contradicts the 1001 children that the first page was answered from, and the
  // empty entries would make the last child look gone.
  shrunk.body = R"({"total_count": 1000, "entries": [], "offset": 1000, "limit": 1000})";
  service->add_fault(shrunk);

  auto& collection = make_collection();
  collection.scan_folders({{id_of(big), 0}});
  const auto items = drain(collection);
  // The id appears once: the listing that was cut short deleted nothing, and the repeated one
  // deleted it.
  EXPECT_EQ(deleted_ids(items), std::vector<std::string>{"888888"}) << "the second listing completed";
  // Two pages for the listing that met the change and two for the complete one.
  EXPECT_EQ(listing_requests(id_of(big)), 4u);
}

}  // namespace
}  // namespace quarn
