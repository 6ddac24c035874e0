// The command-line run against a service that sends what the client cannot apply: feed entries
// that touch the root or are malformed, listings with items that cannot be used, renames to names
// no local item can have. The run goes on syncing, and nothing local is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/client_program_fixture.h"
#include "local_service/faults.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "support/run_program.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::RunningProgram;
using namespace test_support::client_program;
using nlohmann::json;

// Serves both as the path the planted answer matches and as the path the listing test looks for in
// the request log, so the two cannot drift apart.
const std::string kListingPath = "/2.0/folders/0/items";

// The tests share one pattern: plant something unusable, then call still_syncs() to show that the
// run got past it, and only then look at the local files. A check made earlier could pass merely
// because the client had not yet reacted.
class HostileServiceTest : public ClientProgramTest {
 protected:
  // The item named `name` as the service lists it.
  json listed(const std::string& name) {
    // Read straight from the service's state instead of through a request, so a planted listing
    // does not change what comes back here.
    const json listing = service_->state().items().full_listing_json(user_);
    for (const json& item : listing["items"]) {
      if (item.value("name", "") == name) return item;
    }
    // ADD_FAILURE marks the test as failed but lets it go on; the fatal ASSERT macros cannot be
    // used in a function that returns a value. The caller then works on an empty object.
    ADD_FAILURE() << "the service lists no " << name;
    return json::object();
  }

  // A feed entry of the event type about `source`.
  json entry(const std::string& event_type, const json& source) {
    // The counter is raised first, so the ids run hostile-1, hostile-2 and so on, and no two
    // entries of a test can be taken for the same event.
    return {{"type", "event"}, {"event_id", fmt::format("hostile-{}", ++entries_)}, {"event_type", event_type},
            {"source", source}};
  }

  // The service answers every listing with these items.
  void answer_listings_with(const json& items) {
    // The rule stands until clear_faults(), so a test that wants another answer, or ordinary
    // listings again, has to clear it first.
    local_service::FaultRule rule;
    rule.method = "GET";
    rule.path = kListingPath;
    rule.times = -1;
    rule.status = 200;
    rule.content_type = "application/json";
    // The body becomes text here, once. Files uploaded afterwards are missing from the planted
    // listing, however often it is asked for.
    rule.body = json{{"items", items}, {"complete", true}}.dump();
    service_->add_fault(rule);
  }

  // A file made on the service arrives: the run still syncs.
  ::testing::AssertionResult still_syncs(const std::string& name) {
    // The name must be new in each call: a file left by an earlier call has the same content, and
    // the wait would end at once without proving anything.
    service_->upload_file(user_, 0, name, "still syncing");
    if (eventually([&] { return read_file(sync_folder() / name) == "still syncing"; }, 60s))
      return ::testing::AssertionSuccess();
    // Only the end of the log is shown: of 10000 bytes the last 3000, from offset 7000, while a
    // log of up to 3000 bytes is shown whole.
    const std::string log = read_file(log_);
    return ::testing::AssertionFailure() << name << " never arrived; log tail: "
                                         << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }

  int entries_ = 0;
};

TEST_F(HostileServiceTest, FeedEntriesTheClientCannotApplyAreSkippedAndSyncGoesOn) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  const json folder = service_->create_folder(user_, 0, "Folder");
  const json sub = service_->create_folder(user_, std::stoll(folder["id"].get<std::string>()), "Sub");
  service_->upload_file(user_, 0, "kept.txt", "kept");
  // Both the file and the nested folder must be here before the first bad entry, because the loop
  // below checks that they are still in place.
  ASSERT_TRUE(eventually([&] { return read_file(sync_folder() / "kept.txt") == "kept"; }));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_folder() / "Folder" / "Sub"); }));

  const json file = listed("kept.txt");
  const json folder_item = listed("Folder");
  // The item is taken by value, so each case changes its own copy, and `file` and `folder_item`
  // stay as the service listed them.
  const auto with = [](json item, const std::function<void(json&)>& change) {
    change(item);
    item["sequence_id"] = "100000";
    item["etag"] = "100000";
    return item;
  };
  // Dresses a copy of the listed folder as the root and applies the case's change last, so that it
  // can override these values. In "the root renamed" the name goes from "Folder" to "All Files" to
  // "Renamed root".
  const auto the_root = [&](const std::function<void(json&)>& change) {
    return with(folder_item, [&](json& item) {
      item["id"] = "0";
      item["name"] = "All Files";
      item["parent"] = nullptr;
      change(item);
    });
  };
  struct Case {
    const char* name;
    json entry;
  };
  // All entries are built here, before the first one is sent, from the items as listed above. Some
  // would close a loop in the tree if applied: with "a folder moved below its own child", Folder
  // would lie in Sub while Sub lies in Folder.
  const std::vector<Case> cases = {
      {"the root renamed", entry("ITEM_RENAME", the_root([](json& item) { item["name"] = "Renamed root"; }))},
      {"the root moved",
       entry("ITEM_MOVE", the_root([&](json& item) { item["parent"] = {{"type", "folder"}, {"id", folder["id"]}}; }))},
      {"the root trashed", entry("ITEM_TRASH", the_root([](json& item) { item["item_status"] = "trashed"; }))},
      {"a file that is its own parent",
       entry("ITEM_MOVE", with(file, [&](json& item) { item["parent"] = {{"type", "folder"}, {"id", file["id"]}}; }))},
      {"a folder that is its own parent",
       entry("ITEM_MOVE",
             with(folder_item, [&](json& item) { item["parent"] = {{"type", "folder"}, {"id", folder["id"]}}; }))},
      {"a folder moved below its own child",
       entry("ITEM_MOVE",
             with(folder_item, [&](json& item) { item["parent"] = {{"type", "folder"}, {"id", sub["id"]}}; }))},
      {"an unknown source type", entry("ITEM_RENAME", with(file, [](json& item) { item["type"] = "hologram"; }))},
      {"an unknown event type", entry("SOMETHING_NEW", with(file, [](json& item) { item["name"] = 7; }))},
      {"a source without an id", entry("ITEM_RENAME", with(file, [](json& item) { item.erase("id"); }))},
      {"an id that is a map", entry("ITEM_RENAME", with(file, [](json& item) { item["id"] = {{"id", "1"}}; }))},
      {"a name that is a number", entry("ITEM_RENAME", with(file, [](json& item) { item["name"] = 42; }))},
      {"a parent that is a text", entry("ITEM_MOVE", with(file, [](json& item) { item["parent"] = "0"; }))},
      {"a sequence id that is a list",
       entry("ITEM_RENAME", with(file, [](json& item) { item["sequence_id"] = json::array({1}); }))},
      {"a source that is a list", entry("ITEM_RENAME", json::array({file}))},
      {"no event type", [&] {
         // entry() puts in an event type each time, so this case builds a whole entry, takes the
         // key out again and is called on the spot to give the value.
         json e = entry("ITEM_RENAME", file);
         e.erase("event_type");
         return e;
       }()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The entry goes out before the upload made by still_syncs(), so the arrival of that file
    // shows that the run survived the entry. Sending one entry per round lets the trace name the
    // case that stopped it.
    service_->append_raw_entry(user_, cases[i].entry);
    ASSERT_TRUE(still_syncs(fmt::format("after-{}.txt", i)));
    EXPECT_EQ(read_file(sync_folder() / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(sync_folder() / "Folder" / "Sub"));
  }
  // Applying a rename of the root would rename the sync folder itself, so the new name is looked
  // for beside it and not inside it.
  EXPECT_FALSE(fs::exists(sync_folder().parent_path() / "Renamed root"));

  cli.send_signal(SIGINT);
  const ProgramResult result = cli.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST_F(HostileServiceTest, AListedItemThatCannotBeUsedIsSkippedAndTheRestOfTheListingArrives) {
  service_->upload_file(user_, 0, "good.txt", "good");
  service_->upload_file(user_, 0, "other.txt", "other");
  // The unusable item comes first: the valid ones after it must still arrive.
  json items = json::array();
  const json listing = service_->state().items().full_listing_json(user_);
  for (const json& item : listing["items"]) {
    // Only other.txt is spoiled, and it goes to the front wherever it was listed: good.txt,
    // other.txt becomes the nameless item, good.txt.
    if (item.value("name", "") == "other.txt") {
      json nameless = item;
      nameless["name"] = "";
      items.insert(items.begin(), nameless);
    } else {
      items.push_back(item);
    }
  }
  // Has to be in place before the program starts, so that the first listing it asks for is already
  // the planted one.
  answer_listings_with(items);

  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(cli.wait_for_output("Up to date", 120s)) << cli.out();
  // Read once, without waiting: when the program says "Up to date", the valid items must already
  // be on disk.
  EXPECT_EQ(read_file(sync_folder() / "good.txt"), "good") << "\"Up to date\" came before the listing was applied";
  EXPECT_FALSE(fs::exists(sync_folder() / "other.txt"));
  EXPECT_THAT(read_file(log_), HasSubstr("A listed item is skipped and kept as it was"));

  // A known item the next listing cannot use stays as it is: its absence is no delete.
  service_->clear_faults();
  // Built anew from the service's state, so other.txt has its name back and good.txt, which is
  // already here, becomes the unusable one.
  items = service_->state().items().full_listing_json(user_)["items"];
  for (json& item : items) {
    if (item.value("name", "") == "good.txt") item["name"] = "";
  }
  answer_listings_with(items);
  // The first sync asked for the same path. Without emptying the log, the wait below would be
  // satisfied by that old request and not by a listing with the new answer.
  service_->clear_requests();
  // Set last, when the new answer and the empty log are ready, because this is what should make
  // the client list again.
  service_->set_notifier_mode(local_service::NotifierMode::out_of_date);
  ASSERT_TRUE(service_->wait_for_request([](const local_service::LoggedRequest& request) {
    return request.path == kListingPath;
  }, 120s));
  service_->set_notifier_mode(local_service::NotifierMode::normal);
  // The planted body is fixed text that does not contain the file uploaded next, so ordinary
  // listings must be back before still_syncs().
  service_->clear_faults();
  ASSERT_TRUE(still_syncs("after-the-listing.txt"));
  // Looks for "Up to date" after the new file's name, as the one printed by the first sync is
  // still in the output. Only then would a wrong delete of good.txt have had its time to show.
  ASSERT_TRUE(wait_for_output_after(cli, "after-the-listing.txt", "Up to date")) << cli.out();
  EXPECT_EQ(read_file(sync_folder() / "good.txt"), "good");

  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

TEST_F(HostileServiceTest, ARenameOnTheServiceToANameThatCannotExistHereKeepsTheLocalFile) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), with_sign_in(cli_arguments(), login_), environment(),
                     password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  // The last name needs its length spelled out: built from the bare literal, the string would end
  // at the zero byte as "nul", a perfectly usable name. The 8 is 3 + 1 + 4 bytes.
  const std::vector<std::string> names = {"..", ".", "../../evil", "a/b", std::string("nul\0byte", 8)};
  for (std::size_t i = 0; i < names.size(); ++i) {
    service_->upload_file(user_, 0, fmt::format("file-{}.txt", i), "mine");
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_folder() / fmt::format("file-{}.txt", names.size() - 1)); }));

  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    json source = listed(fmt::format("file-{}.txt", i));
    source["name"] = names[i];
    source["sequence_id"] = "100000";
    service_->append_raw_entry(user_, entry("ITEM_RENAME", source));
    ASSERT_TRUE(still_syncs(fmt::format("after-{}.txt", i)));
    // Waits until the run has settled after this round's file, so the check of the old file sees
    // the final state and not one in the middle of the work.
    ASSERT_TRUE(wait_for_output_after(cli, fmt::format("after-{}.txt", i), "Up to date")) << cli.out();
    EXPECT_EQ(read_file(sync_folder() / fmt::format("file-{}.txt", i)), "mine");
  }
  EXPECT_FALSE(fs::exists(home_ / "evil"));
  // Taken as a path instead of a name, "a/b" would have made a folder "a" here.
  EXPECT_FALSE(fs::exists(sync_folder() / "a"));

  cli.send_signal(SIGINT);
  const ProgramResult result = cli.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The problems are read from the output collected up to the exit, one for each refused name, so
  // five here.
  EXPECT_THAT(result.out, HasSubstr(fmt::format("{} problems:", names.size()))) << result.out;
  // Each in the words of the problem-files window, by the path the file keeps here.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_THAT(result.out, HasSubstr(fmt::format("  \"file-{}.txt\": Sync Failed: Unsupported Name", i)))
        << result.out;
  }
}

}  // namespace
}  // namespace quarn
