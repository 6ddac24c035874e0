// The bodies of the API client's requests: the item form, the upload metadata and its times.
#include "quarnsdk_internal/api_requests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarnsdk_internal/api_client.h"

namespace quarn {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// Checks the functions that build request text, with no service involved. A request struct is
// filled with designated initialisers and turned into JSON by to_json() or metadata(), and the
// result is compared with a hand-written object, so key order does not count. Upload times and the
// sync header are compared as exact text.
TEST(ItemFormTest, KeysBecomeTheFormTheServiceExpects) {
  struct Case {
    std::string name;
    json body;
    json expected;
  };
  const system_clock::time_point expiry{seconds(1700000000)};
  // What is left out differs by request. Folder bodies drop empty text and false, a preflight
  // drops a size of 0, a user body keeps such values, and false is also kept inside the shared
  // link's permissions. nullptr is not the same as unset: lock = nullptr sends "lock": null, an
  // unset lock sends no key.
  const std::vector<Case> cases = {
      {"empty, zero and false values are left out",
       FolderRequest{.name = "", .parent_id = "7", .marked_for_sync = "", .sync_state = false}.to_json(),
       {{"parent", {{"id", "7"}}}}},
      {"shared-link keys gather in one object",
       FolderRequest{.shared_link_access = "company",
                     .unshared_at = expiry,
                     .shared_link_downloadable = false,
                     .shared_link_previewable = true}
           .to_json(),
       {{"shared_link",
         {{"access", "company"},
          {"unshared_at", "2023-11-14T22:13:20+00:00"},
          {"permissions", {{"download", false}, {"preview", true}}}}}}},
      {"an expiry removed is null", FolderRequest{.unshared_at = nullptr}.to_json(),
       {{"shared_link", {{"unshared_at", nullptr}}}}},
      {"a shared link given whole is copied, also when null", FolderRequest{.shared_link = nullptr}.to_json(),
       {{"shared_link", nullptr}}},
      {"a shared link given whole takes the other keys in",
       FolderRequest{.shared_link_access = "open", .shared_link = json{{"password", "p"}}}.to_json(),
       {{"shared_link", {{"password", "p"}, {"access", "open"}}}}},
      {"a lock is copied, also when null", FileInfoRequest{.description = "d", .lock = nullptr}.to_json(),
       {{"description", "d"}, {"lock", nullptr}}},
      {"no lock given sends none", FileInfoRequest{.name = "n"}.to_json(), {{"name", "n"}}},
      {"a preflight of an empty file has no size",
       FilePreflightRequest{.parent_id = "0", .name = "e.txt", .size = 0}.to_json(),
       {{"parent", {{"id", "0"}}}, {"name", "e.txt"}}},
      {"a preflight with a size",
       FilePreflightRequest{.name = "a", .size = 12, .unreachable_hosts = "h1,h2"}.to_json(),
       {{"name", "a"}, {"size", 12}, {"unreachable_hosts", "h1,h2"}}},
      {"a user keeps its keys as given, false included",
       UserRequest{.login = "l", .is_sync_enabled = false, .space_amount = 0}.to_json(),
       {{"login", "l"}, {"is_sync_enabled", false}, {"space_amount", 0}}},
      {"a collaboration", CollabRequest{.folder_id = "5", .accessible_by = "b@x", .role = "editor"}.to_json(),
       {{"item", {{"id", "5"}, {"type", "folder"}}}, {"accessible_by", {{"login", "b@x"}, {"type", "user"}}}, {"role", "editor"}}},
      {"upload metadata", FileContentRequest{.name = "a.txt", .parent_id = "0", .is_package = false}.metadata(),
       {{"parent", {{"id", "0"}}}, {"name", "a.txt"}, {"is_package", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.expected);
  }
}

TEST(UploadTimeTextTest, TimesAreUtcTextsAndNonTimesAreMarked) {
  EXPECT_EQ(upload_time_text(0), "1970-01-01T00:00:00+00:00");
  // The fraction is dropped, so .9 stays at second 20.
  EXPECT_EQ(upload_time_text(1700000000.9), "2023-11-14T22:13:20+00:00");
  // Times before 1970 round down, not towards zero: -1.5 becomes -2, which is 23:59:58 and not
  // 23:59:59.
  EXPECT_EQ(upload_time_text(-1.5), "1969-12-31T23:59:58+00:00");
  // None of these fits a whole number of seconds; casting such a double to an integer is
  // undefined, so they must be caught before it.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    EXPECT_EQ(upload_time_text(bad), "non-formatted-time-string") << bad;
  }
}

TEST(SyncStateHeaderTest, OnlyThePreconditionsGivenAreSent) {
  // With nothing to require there is no header at all, not an empty object.
  EXPECT_EQ(sync_state_header({}, {}, {}), std::nullopt);
  EXPECT_EQ(sync_state_header({}, SyncStateValue{std::vector<std::string>{"synced", "partially_synced"}}, {}),
            R"({"parent_sync_state":["synced","partially_synced"]})");
  // The arguments are target, parent and destination, in that order; the keys come out
  // alphabetically.
  EXPECT_EQ(sync_state_header(SyncStateValue{"not_synced"}, {}, SyncStateValue{"synced"}),
            R"({"destination_sync_state":"synced","target_sync_state":"not_synced"})");
  EXPECT_EQ(SyncParam::STATUS_UNSYNCED, "not_synced");
}

}  // namespace
}  // namespace quarn
