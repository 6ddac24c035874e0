/*
 * Checks how failed items become the problem list a user sees: which are shown, in what order, how
 * the files of one package fold into one entry, and which text belongs to a reason. Three tests
 * report failures to the shared ItemStatusTracker and read them back through ProblemStatuses; two
 * write ItemStatus rows themselves, with and without the setting that makes the table the source.
 * The last test calls static text functions and needs neither. The tracker is shared by the whole
 * process, so the fixture resets it after each test.
 */
#include "sync/core/problem_statuses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf/configuration.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "table_schemas/item_status.h"
#include "support/db_test_support.h"
#include "support/item_status_sides.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

using test_support::kQuarn;

// Keeps the order of the input, so comparing the result with a list checks the sort order as well
// as the content.
std::vector<std::string> paths_of(const std::vector<ProblemTuple>& problems) {
  std::vector<std::string> paths;
  for (const ProblemTuple& problem : problems) paths.push_back(problem.path);
  return paths;
}

class ProblemStatusesTest : public test_support::DBTest {
 protected:
  ProblemStatusesTest() { tracking_number::configure(8); }
  // A tracker left behind would be found by NoTrackerYetListsNothing, which needs none to exist.
  // This body runs before sides_ is destroyed, so the reset happens while the objects the tracker
  // was built from still exist.
  ~ProblemStatusesTest() override { ItemStatusTracker::reset_shared_instance(); }

  ItemStatusTracker& make_tracker() {
    return ItemStatusTracker::init_shared_instance(
        sides_.arguments(std::make_shared<test_support::RecordingRefresher>()));
  }

  // A cloud item that failed with `reason`; the cloud monitor knows its path.
  void fail_in_cloud(ItemStatusTracker& tracker, const std::string& id, const std::string& path,
                     std::string_view reason) {
    const QuarnNativeID native_id(id, ItemType::FILE);
    // The state made below carries the id, the type and the deleted flag but no path, so the path
    // that the listing shows has to be registered here first.
    sides_.set_quarn_path(native_id, path);
    const auto state = QuarnItemState::make({.item_id = native_id, .item_type = ItemType::FILE, .is_deleted = false});
    // A new tracking number for each call makes two failures of the same item two separate
    // operations. The last argument comes back as source_file_system of the listed problem.
    tracker.stop_tracking(TrackingNumber::create(), *state, kQuarn, ItemSyncStatus::PROBLEM, reason, nullptr, "Quarn");
  }

  test_support::Sides sides_;
};

// 53 failures go in: the package, its 50 files and two others. Three problems must come out, with
// the package's own path standing for its 51 rows.
TEST_F(ProblemStatusesTest, FiftyFilesOfOnePackageAreOneProblem) {
  ItemStatusTracker& tracker = make_tracker();
  fail_in_cloud(tracker, "p", "Photos.app", ItemStatusReason::LEGACY_PACKAGE_DOWNLOAD_DISABLED);
  for (int i = 0; i < 50; ++i) {
    fail_in_cloud(tracker, "p" + std::to_string(i), "Photos.app/Contents/file" + std::to_string(i),
                  ItemStatusReason::LEGACY_PACKAGE_DOWNLOAD_DISABLED);
  }
  // This path begins with the characters "Photos.app" but lies in another folder. Folding by bare
  // text prefix instead of by path component would swallow it and leave two problems.
  fail_in_cloud(tracker, "n", "Photos.application/x", ItemStatusReason::LEGACY_PACKAGE_DOWNLOAD_DISABLED);
  fail_in_cloud(tracker, "big", "big.iso", ItemStatusReason::TOO_LARGE);
  ProblemStatuses statuses(path("item_status.db"));
  const std::vector<ProblemTuple> problems = statuses.all();
  // An assertion that stops the test, because problems[2] is read below.
  ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(paths_of(problems));
  // Newest first: the two others failed after every file of the package.
  EXPECT_EQ(paths_of(problems), (std::vector<std::string>{"big.iso", "Photos.application/x", "Photos.app"}));
  EXPECT_EQ(problems[2].item_status_reason, ItemStatusReason::LEGACY_PACKAGE_DOWNLOAD_DISABLED);
  EXPECT_EQ(problems[2].source_file_system, "Quarn");
  EXPECT_EQ(paths_of(statuses.all(ProblemSortDirection::ASCENDING)),
            (std::vector<std::string>{"Photos.app", "Photos.application/x", "big.iso"}));
}

// DEPENDENCY_FAILED is hidden until show_dependencies(true), while POSTPONE_ON_MIGRATION stays
// hidden even then.
TEST_F(ProblemStatusesTest, HiddenReasonsAndTheNewestProblemOfAnItem) {
  ItemStatusTracker& tracker = make_tracker();
  fail_in_cloud(tracker, "d", "waits.txt", ItemStatusReason::DEPENDENCY_FAILED);
  fail_in_cloud(tracker, "m", "migrating.txt", ItemStatusReason::POSTPONE_ON_MIGRATION);
  // The same id fails twice, so one entry is expected, and it carries the later reason,
  // QUOTA_EXCEEDED.
  fail_in_cloud(tracker, "x", "twice.txt", ItemStatusReason::NETWORK_ERROR);
  fail_in_cloud(tracker, "x", "twice.txt", ItemStatusReason::QUOTA_EXCEEDED);
  ProblemStatuses statuses(path("item_status.db"));
  const std::vector<ProblemTuple> shown = statuses.all();
  ASSERT_EQ(paths_of(shown), std::vector<std::string>{"twice.txt"});
  EXPECT_EQ(shown[0].item_status_reason, ItemStatusReason::QUOTA_EXCEEDED);
  // The switch takes effect on the next all() of the same object. waits.txt failed before
  // twice.txt, so it comes second in the newest-first order.
  statuses.show_dependencies(true);
  EXPECT_EQ(paths_of(statuses.all()), (std::vector<std::string>{"twice.txt", "waits.txt"}));
  statuses.show_dependencies(false);
  EXPECT_EQ(paths_of(statuses.all()), std::vector<std::string>{"twice.txt"});
}

TEST_F(ProblemStatusesTest, NoTrackerYetListsNothing) {
  test_support::LogCapture capture;
  ProblemStatuses statuses(path("item_status.db"));
  EXPECT_TRUE(statuses.all().empty());
  EXPECT_TRUE(capture.contains("Instance of ItemStatusTracker is not instantiated yet."));
  // The tracker is fetched on first use, so one made later is found.
  fail_in_cloud(make_tracker(), "x", "late.txt", ItemStatusReason::TOO_LARGE);
  EXPECT_EQ(paths_of(statuses.all()), std::vector<std::string>{"late.txt"});
}

TEST_F(ProblemStatusesTest, WithoutTheTrackerTheTableIsReadCountedAndCleared) {
  // With this setting off, ProblemStatuses takes the problems from the ItemStatus table, and
  // clear_problem_files deletes rows from it.
  ScopedConfigurationOverride from_table("app.use_item_status_tracker_for_icon_overlay", false);
  ProblemStatuses statuses(path("item_status.db"));
  const auto row = [](const std::string& p, std::int64_t status, std::string_view reason, std::int64_t timestamp) {
    // Constructing the object is what inserts the row; the temporary itself is dropped at once.
    ItemStatus({{"path", p}, {"status", status}, {"reason", std::string(reason)}, {"timestamp", timestamp},
                {"last_updated", 0}, {"source_file_system", "Local"}, {"lock_owner", 0}});
  };
  ItemStatus::transaction([&] {
    // Timestamps 1 to 3 belong to the package and 5 to big.iso, so big.iso is listed first and the
    // three package rows fold into pkg.app.
    row("pkg.app", kItemSyncStatusProblem, ItemStatusReason::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED, 1);
    row("pkg.app/a", kItemSyncStatusProblem, ItemStatusReason::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED, 2);
    row("pkg.app/b", kItemSyncStatusProblem, ItemStatusReason::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED, 3);
    row("big.iso", kItemSyncStatusProblem, ItemStatusReason::TOO_LARGE, 5);
    row("fine.txt", kItemSyncStatusSynced, ItemStatusReason::SYNCABLE, 6);
    row("hidden.txt", kItemSyncStatusIgnored, ItemStatusReason::HIDDEN_ITEM, 7);
  });
  const std::vector<ProblemTuple> problems = statuses.all();
  EXPECT_EQ(paths_of(problems), (std::vector<std::string>{"big.iso", "pkg.app"}));
  EXPECT_EQ(problems[0], (ProblemTuple{"big.iso", "TOO_LARGE", 5, "Local"}));
  // The count follows the folded list: three rows with this reason count as 1.
  EXPECT_EQ(statuses.get_problem_reason_count(ItemStatusReason::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED), 1);
  EXPECT_EQ(statuses.get_problem_reason_count(ItemStatusReason::TOO_LARGE), 1);
  // hidden.txt has this reason, but its status is ignored and not problem, so it does not count.
  EXPECT_EQ(statuses.get_problem_reason_count(ItemStatusReason::HIDDEN_ITEM), 0);
  // Clearing also removes the rows folded into pkg.app: of six rows the four problem rows go, and
  // the synced and the ignored one remain.
  statuses.clear_problem_files();
  EXPECT_TRUE(statuses.all().empty());
  EXPECT_EQ(ItemStatus::count(), 2) << "only problem rows go";
}

// The same call as in the test above but without the setting turned off, so the problem row has to
// survive.
TEST_F(ProblemStatusesTest, TheTableIsNotClearedWhileTheTrackerServesTheOverlays) {
  ProblemStatuses statuses(path("item_status.db"));
  ItemStatus::transaction([] {
    ItemStatus({{"path", "a"}, {"status", kItemSyncStatusProblem}, {"reason", "TOO_LARGE"}, {"timestamp", 1},
                {"last_updated", 0}, {"source_file_system", "Local"}, {"lock_owner", 0}});
  });
  statuses.clear_problem_files();
  EXPECT_EQ(ItemStatus::count(), 1);
}

TEST_F(ProblemStatusesTest, TextsOfAProblem) {
  test_support::LogCapture capture;
  // Translates the failure reason into a status reason before asking for the texts, so the
  // expectations cover both steps together.
  const auto texts = [](std::string_view failure_reason, std::string source, std::string p = "docs/x.txt") {
    return ProblemStatuses::get_problem_reason_info(
        ProblemTuple{std::move(p), std::string(status_reason_for_failure_reason(failure_reason)), 1, std::move(source)});
  };
  for (std::string_view network : {"COMMUNICATION_ERROR", "TRANSIENT_ERROR", "BAD_REQUEST_ERROR"}) {
    EXPECT_EQ(texts(network, "Quarn").short_text, "Sync Failed: Network Error") << network;
  }
  // The side that failed decides here: a local permission error is explained as a file in use, one
  // from the cloud as missing permission.
  EXPECT_EQ(texts("PERMISSION_ERROR", "Local").short_text, "Sync File Failed: File May Be in Use");
  EXPECT_TRUE(texts("PERMISSION_ERROR", "Local").url.ends_with("#locked"));
  EXPECT_TRUE(texts("PERMISSION_ERROR", "Quarn").url.ends_with("#permission"));
  // The name after the last slash is " x.txt". Its leading space selects this advice, so the text
  // depends on the path and not on the reason alone.
  EXPECT_EQ(texts("ITEM_NAME_NOT_VALID", "Quarn", "docs/ x.txt").long_text,
            "Remove spaces from the beginning of the name");
  EXPECT_EQ(texts("VERSION_MISMATCH", "Quarn"),
            item_status_reason_details().at("UNKNOWN").standard_reason_detail());
  EXPECT_TRUE(capture.contains("Could not find problem details for VERSION_MISMATCH.  Defaulting to UNKNOWN details."));
  EXPECT_EQ(ProblemStatuses::get_file_name(ProblemTuple{"docs/inner/x.txt", "UNKNOWN", 0, std::nullopt}), "x.txt");
  EXPECT_EQ(ProblemStatuses::get_file_name(ProblemTuple{"", "UNKNOWN", 0, std::nullopt}), "");
}

}  // namespace
}  // namespace quarn
