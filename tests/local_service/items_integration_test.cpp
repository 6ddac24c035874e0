// The item tree of the loopback service over real HTTPS: folders and files built through the API
// and read back, names, If-Match on moves, sync-state preconditions, locks, collaborations and
// the full listing.
#include "local_service/util.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

// Each test starts from the fixture's signed-in user alice and her client, builds a small tree
// with make_folder and upload_file, then sends API requests and checks status, error code and JSON
// fields of the replies. Changes usually go through the API, while accounts, shares, faults and
// listing options are set directly on the service object. Ids travel as strings in the JSON, so
// they are compared with std::to_string and parsed with parse_id for direct service calls. Steps
// within a test depend on each other: an etag, link or marker read early is deliberately used
// again after a change to see whether it still counts.
class ItemsTest : public ServiceTest {};

TEST_F(ItemsTest, TreeBuiltThroughTheApiReadsBack) {
  std::string docs = make_folder("0", "Docs");
  std::string reports = make_folder(docs, "Reports");
  json file = upload_file(reports, "q1.txt", "first quarter");
  ASSERT_FALSE(file.is_null());
  EXPECT_EQ(file["sha1"], sha1_hex("first quarter"));
  // The size is the byte count of the content: "first" is 5, the space 1 and "quarter" 7, which
  // makes 13.
  EXPECT_EQ(file["size"], 13);
  EXPECT_EQ(file["parent"]["id"], reports);
  EXPECT_EQ(file["owned_by"]["id"], std::to_string(alice));
  EXPECT_EQ(file["item_status"], "active");

  auto root = get("folders/0/items?limit=1000&fields=name,type,id,sequence_id,etag,parent");
  ASSERT_EQ(root.status, 200) << root.body;
  // Only direct children count: Docs is the one entry, although Reports and q1.txt already exist
  // below it.
  ASSERT_EQ(root.json()["total_count"], 1);
  EXPECT_EQ(root.json()["entries"][0]["name"], "Docs");

  auto listing = get("folders/" + reports + "/items?fields=sha1,name,size");
  ASSERT_EQ(listing.status, 200);
  auto entry = listing.json()["entries"][0];
  EXPECT_EQ(entry["name"], "q1.txt");
  EXPECT_EQ(entry["sha1"], file["sha1"]);
  EXPECT_EQ(entry["size"], 13);
  EXPECT_EQ(entry["type"], "file") << "type and id always come along";

  auto path = get("files/" + file["id"].get<std::string>() + "?fields=name,path_collection").json();
  // The path holds the ancestors and not the file itself: the root, Docs and Reports make 3, so
  // index 2 is the direct parent.
  ASSERT_EQ(path["path_collection"]["total_count"], 3);
  EXPECT_EQ(path["path_collection"]["entries"][0]["id"], "0") << "root first";
  EXPECT_EQ(path["path_collection"]["entries"][2]["name"], "Reports");

  auto content = client->request("GET", api("files/" + file["id"].get<std::string>() + "/content"));
  EXPECT_EQ(content.status, 200);
  EXPECT_EQ(content.body, "first quarter");

  auto with_url = get("files/" + file["id"].get<std::string>() +
                      "?fields=content_modified_at,content_created_at,is_package,sha1,size,download_url")
                      .json();
  ASSERT_TRUE(with_url["download_url"].is_string());
  EXPECT_EQ(client->request("GET", with_url["download_url"].get<std::string>()).body, "first quarter");
  // The empty Authorization header takes the place of the bearer token the client sends otherwise.
  // The same address gave the content one line above, so the 401 comes from the missing token and
  // not from a bad URL.
  EXPECT_EQ(client->request("GET", with_url["download_url"].get<std::string>(), "", {{"Authorization", ""}}).status,
            401)
      << "the download URL needs the bearer token too";

  auto me = get("users/me?fields=id,name,login,enterprise,hostname").json();
  EXPECT_EQ(me["id"], std::to_string(alice));
  EXPECT_EQ(me["login"], "alice@example.com");
  EXPECT_TRUE(me["enterprise"].is_null());
  EXPECT_EQ(me["hostname"], service->base_url());
}

TEST_F(ItemsTest, NamesAreCheckedAndUniqueWithoutRegardToCase) {
  std::string docs = make_folder("0", "Docs");
  // "DOCS" and "Docs" share the parent "0" and differ only in case. The conflict names the id of
  // the existing folder, which lets a client find the item it collided with.
  auto clash = send("POST", "folders", {{"name", "DOCS"}, {"parent", {{"id", "0"}}}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.json()["code"], "item_name_in_use");
  EXPECT_EQ(clash.json()["context_info"]["conflicts"][0]["id"], docs);

  // The cases are created inside Docs, which is empty, so no name can fail as a duplicate. A
  // slash, ".." and a trailing space are invalid names, while 256 characters give the separate
  // code for length.
  for (const auto& [name, code] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "item_name_invalid"}, {"..", "item_name_invalid"}, {"trailing ", "item_name_invalid"},
           {std::string(256, 'x'), "item_name_too_long"}}) {
    auto r = send("POST", "folders", {{"name", name}, {"parent", {{"id", docs}}}});
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.json()["code"], code) << name;
  }
  auto missing_parent = send("POST", "folders", {{"name", "x"}, {"parent", {{"id", "987654321"}}}});
  EXPECT_EQ(missing_parent.status, 404);
  EXPECT_EQ(missing_parent.json()["code"], "not_found");
}

TEST_F(ItemsTest, MovesHonourIfMatchAndRaiseTheSequenceId) {
  std::string a = make_folder("0", "A");
  std::string b = make_folder("0", "B");
  json file = upload_file(a, "f.txt", "x");
  std::string id = file["id"];
  auto before = get("files/" + id + "?fields=name,parent,etag").json();

  // The file exists, the target folder exists and the name is free there, so the 412 can only come
  // from the If-Match value that is not the file's etag.
  auto stale = send("PUT", "files/" + id, {{"parent", {{"id", b}}}}, {{"If-Match", "999"}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.json()["code"], "precondition_failed");

  // The etag was read before the refused move. That it is still accepted here shows that the
  // refusal left the file's etag alone. One request changes both parent and name.
  auto moved = send("PUT", "files/" + id, {{"parent", {{"id", b}}}, {"name", "g.txt"}},
                    {{"If-Match", before["etag"].get<std::string>()}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["parent"]["id"], b);
  EXPECT_EQ(moved.json()["name"], "g.txt");
  // Sequence ids are strings in the JSON and have to be compared as numbers: as text "10" would
  // sort before "9".
  EXPECT_GT(std::stoll(moved.json()["sequence_id"].get<std::string>()),
            std::stoll(file["sequence_id"].get<std::string>()));

  auto into_itself = send("PUT", "folders/" + a, {{"parent", {{"id", a}}}});
  EXPECT_EQ(into_itself.status, 400);
  // The etag is read after the refused move into itself, so the rename starts from the folder's
  // current state.
  auto folder_etag = get("folders/" + a + "?fields=name,parent,etag").json()["etag"].get<std::string>();
  auto renamed = send("PUT", "folders/" + a, {{"name", "A2"}}, {{"If-Match", folder_etag}});
  EXPECT_EQ(renamed.status, 200);
  // The same etag that just passed now fails, because the rename to A2 gave the folder a new one.
  // A client must read the etag again after each change it makes.
  EXPECT_EQ(send("PUT", "folders/" + a, {{"name", "A3"}}, {{"If-Match", folder_etag}}).status, 412);
}

TEST_F(ItemsTest, SyncStatePreconditionHeaderIsChecked) {
  std::string synced = make_folder("0", "Synced");
  auto unsynced = send("POST", "folders", {{"name", "Later"}, {"parent", {{"id", "0"}}}, {"sync_state", "synced"}});
  std::string later = unsynced.json()["id"];
  const std::string mirror = R"({"destination_sync_state": ["synced", "partially_synced"]})";

  // The precondition is judged on the state before the change. The folder is still synced when the
  // request arrives, so it passes, and only then does the folder become not_synced. Checked
  // against the new state, this request would refuse itself.
  auto unsync = send("PUT", "folders/" + later, {{"sync_state", "not_synced"}},
                     {{"QuarnSync", R"({"target_sync_state": ["synced", "partially_synced"]})"}});
  ASSERT_EQ(unsync.status, 200) << unsync.body;
  EXPECT_EQ(unsync.json()["sync_state"], "not_synced");

  // The new folder's destination is its parent, Later, which is now not_synced and so not among
  // the two states that the header accepts.
  auto refused = send("POST", "folders", {{"name", "inside"}, {"parent", {{"id", later}}}}, {{"QuarnSync", mirror}});
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(refused.json()["code"], "sync_state_precondition_failed");
  EXPECT_EQ(refused.json()["failed_preconditions"], json::array({"destination_sync_state"}));

  EXPECT_EQ(send("POST", "folders", {{"name", "ok"}, {"parent", {{"id", synced}}}}, {{"QuarnSync", mirror}}).status,
            201);
  EXPECT_EQ(send("POST", "folders", {{"name", "root"}, {"parent", {{"id", "0"}}}}, {{"QuarnSync", mirror}}).status, 201)
      << "the root counts as synced";

  // A folder synced inside an unsynced one makes its ancestor partially synced.
  std::string inner = make_folder(later, "Inner");
  // The state is set outright, so the check on Later does not depend on the state a new folder
  // starts with below an unsynced one.
  ASSERT_EQ(send("PUT", "folders/" + inner, {{"sync_state", "synced"}}).status, 200);
  EXPECT_EQ(get("folders/" + later + "?fields=sync_state").json()["sync_state"], "partially_synced");
  std::string file = upload_file(inner, "x.txt", "x")["id"];
  // The header may give one state as a plain string instead of an array. The file leaves Inner,
  // which is synced, so the parent condition holds. Its destination Later is partially_synced,
  // which is not "synced", so the destination alone is reported.
  auto move = send("PUT", "files/" + file, {{"parent", {{"id", later}}}},
                   {{"QuarnSync", R"({"parent_sync_state": "synced", "destination_sync_state": "synced"})"}});
  EXPECT_EQ(move.status, 412);
  EXPECT_EQ(move.json()["failed_preconditions"], json::array({"destination_sync_state"}));
}

TEST_F(ItemsTest, FullListingHoldsTheSyncedViewParentsFirst) {
  std::string a = make_folder("0", "A");
  std::string b = make_folder(a, "B");
  upload_file(b, "in-b.txt", "b");
  upload_file("0", "top.txt", "t");
  std::string hidden = make_folder("0", "Hidden");
  upload_file(hidden, "secret.txt", "s");
  // Hidden is unsynced after its file was uploaded, so the listing has to leave out both the
  // folder and the content it already held.
  ASSERT_EQ(send("PUT", "folders/" + hidden, {{"sync_state", "not_synced"}}).status, 200);

  auto r = get("folders/0/items?view=subfolder_sync_forked_tree");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.header("Link").value_or("").find("rel=\"self\""), std::string::npos);
  std::vector<std::string> names;
  // Records each item seen so far by id. Only the presence of the parent's id matters for the
  // check: A is entered first, then B with parent A is accepted, then in-b.txt with parent B.
  std::map<std::string, std::size_t> order;
  // The parsed reply is kept in a local variable, so the loop's references into it stay valid
  // until the end of the test.
  json body = r.json();
  for (const auto& item : body["items"]) {
    order[item["id"]] = names.size();
    names.push_back(item["name"]);
    // Items directly in the root are exempt, because the root itself is not an entry of the
    // listing.
    if (item["parent"]["id"] != "0") {
      ASSERT_TRUE(order.count(item["parent"]["id"])) << item["name"] << " listed before its parent";
    }
    EXPECT_TRUE(item.contains("sequence_id"));
  }
  // Siblings may come in any order. Sorting a copy-free list of names here, after the parent check
  // is done, makes the comparison independent of it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "in-b.txt", "top.txt"}));
}

TEST_F(ItemsTest, LocksKeepOthersFromChangingTheFile) {
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  std::string shared = make_folder("0", "Shared");
  service->collaborate(alice, parse_id(shared), bob, "editor");
  std::string id = upload_file(shared, "plan.txt", "v1")["id"];

  // A non-null value under "lock" locks the file, and null under the same key releases it further
  // down. The fields parameter brings the lock back in the reply.
  auto locked = send("PUT", "files/" + id + "?fields=lock", {{"lock", {{"", ""}}}});
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.json()["lock"]["created_by"]["id"], std::to_string(alice));
  ASSERT_TRUE(locked.json()["lock"]["id"].is_string());

  // Bob needs a client of his own, because the bearer token belongs to the client. It gets the
  // service's CA certificate so that it can verify the HTTPS connection.
  HttpsClient bob_client(service->ca_certificate_pem());
  bob_client.set_bearer(service->issue_tokens("bob@example.com").access_token);
  // Bob is an editor, so his role would allow the rename. The lock alone stops it, as the
  // identical request after the unlock shows by returning 200.
  auto rename = bob_client.request("PUT", api("files/" + id), json{{"name", "mine.txt"}}.dump());
  EXPECT_EQ(rename.status, 403);
  EXPECT_EQ(rename.json()["code"], "access_denied_item_locked");
  auto bob_view = bob_client.request("GET", api("files/" + id + "?fields=lock,owned_by")).json();
  EXPECT_EQ(bob_view["lock"]["created_by"]["id"], std::to_string(alice));
  EXPECT_EQ(bob_view["owned_by"]["id"], std::to_string(alice));

  // The id "0" means the root of whoever asks. Alice's folder therefore shows up in Bob's listing
  // with parent "0", although she remains its owner.
  auto root = bob_client.request("GET", api("folders/0/items?fields=name,owned_by,parent")).json();
  ASSERT_EQ(root["total_count"], 1) << "a shared folder appears in the collaborator's root";
  EXPECT_EQ(root["entries"][0]["parent"]["id"], "0");

  auto unlocked = send("PUT", "files/" + id + "?fields=lock", {{"lock", nullptr}});
  EXPECT_TRUE(unlocked.json()["lock"].is_null());
  EXPECT_EQ(bob_client.request("PUT", api("files/" + id), json{{"name", "mine.txt"}}.dump()).status, 200);

  auto collaborations = get("folders/" + shared + "/collaborations").json();
  ASSERT_EQ(collaborations["total_count"], 1);
  EXPECT_EQ(collaborations["entries"][0]["accessible_by"]["id"], std::to_string(bob));
  // The direct collaborate call above left no id behind, so the collaboration's id is taken from
  // the folder's listing in order to delete it.
  std::string collab = collaborations["entries"][0]["id"];
  EXPECT_EQ(client->request("DELETE", api("collaborations/" + collab)).status, 204);
  // Without the share the file is not found for Bob, rather than forbidden, so the reply does not
  // tell him that it exists.
  EXPECT_EQ(bob_client.request("GET", api("files/" + id)).status, 404);
}

TEST_F(ItemsTest, TrashedItemsAreGoneAndFoldersNeedRecursive) {
  std::string docs = make_folder("0", "Docs");
  std::string id = upload_file(docs, "a.txt", "a")["id"];
  // Without recursive=true a folder that still holds a.txt is refused and stays as it is, which is
  // why the next request can still delete it.
  auto not_empty = client->request("DELETE", api("folders/" + docs));
  EXPECT_EQ(not_empty.status, 400);
  EXPECT_EQ(not_empty.json()["code"], "folder_not_empty");
  EXPECT_EQ(client->request("DELETE", api("folders/" + docs + "?recursive=true")).status, 204);
  // The deleted folder itself answers with the code "trashed". The file that went with it is
  // checked by status only and gives 404.
  EXPECT_EQ(get("folders/" + docs).json()["code"], "trashed");
  EXPECT_EQ(get("files/" + id).status, 404);
  service->restore(alice, parse_id(docs));
  EXPECT_EQ(get("files/" + id).status, 200) << "restoring the folder restores what went with it";
}

TEST_F(ItemsTest, SearchFindsNamesAndContents) {
  std::string docs = make_folder("0", "Docs");
  upload_file(docs, "Budget.txt", "numbers");
  upload_file(docs, "notes.txt", "the budget is tight");
  // The lower-case query finds "Budget.txt", so case does not matter. notes.txt has the word only
  // in its content and is left out until file_content is added to the searched types below.
  auto by_name = get("search?query=budget&limit=10&offset=0&content_types=name").json();
  EXPECT_EQ(by_name["total_count"], 1);
  auto both = get("search?query=budget&limit=10&offset=0&content_types=name,file_content").json();
  EXPECT_EQ(both["total_count"], 2);
}

TEST_F(ItemsTest, FolderFieldsForRemovalAndPagedListings) {
  std::string docs = make_folder("0", "Docs");
  for (int i = 0; i < 5; ++i) upload_file(docs, "f" + std::to_string(i) + ".txt", "x");

  auto removal = get("folders/" + docs + "?fields=has_collaborations,parent,owned_by,permissions").json();
  EXPECT_EQ(removal["has_collaborations"], false);
  EXPECT_EQ(removal["parent"]["id"], "0");
  EXPECT_EQ(removal["owned_by"]["id"], std::to_string(alice));
  EXPECT_EQ(removal["permissions"]["can_delete"], true);
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  service->collaborate(alice, parse_id(docs), bob, "viewer");
  // The field was false before Bob's share and must be true right after it, so it follows the
  // collaborations as they stand at the time of the request.
  EXPECT_EQ(get("folders/" + docs + "?fields=has_collaborations").json()["has_collaborations"], true);
  HttpsClient bob_client(service->ca_certificate_pem());
  bob_client.set_bearer(service->issue_tokens("bob@example.com").access_token);
  auto viewer = bob_client.request("GET", api("folders/" + docs + "?fields=permissions,owned_by")).json();
  EXPECT_EQ(viewer["permissions"]["can_delete"], false) << "a viewer may not remove the folder";
  EXPECT_EQ(viewer["owned_by"]["name"], "Alice");

  // The drive mode pages through a folder.
  std::vector<std::string> names;
  // With five files and a limit of 2 the offsets 0, 2, 4 and 6 give 2, 2, 1 and 0 entries. The
  // empty page at 6 ends the loop, and total_count stays 5 even there. An error reply has no such
  // count and ends the test through the ASSERT, so the loop cannot run on.
  for (int offset = 0;; offset += 2) {
    auto page = get("folders/" + docs + "/items?fields=name&limit=2&offset=" + std::to_string(offset)).json();
    ASSERT_EQ(page["total_count"], 5);
    EXPECT_EQ(page["offset"], offset);
    EXPECT_EQ(page["limit"], 2);
    if (page["entries"].empty()) break;
    for (const auto& e : page["entries"]) names.push_back(e["name"]);
  }
  // The names are compared unsorted: pages must follow one stable order, or a file could be
  // repeated or skipped between two requests.
  EXPECT_EQ(names, (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt"}));
}

TEST_F(ItemsTest, SharedLinksAndDownloadLocks) {
  std::string docs = make_folder("0", "Docs");
  std::string id = upload_file(docs, "a.txt", "shared words")["id"];

  // An empty object under "shared_link" asks for a link with default settings, and null further
  // down takes the link away.
  auto folder_link = send("PUT", "folders/" + docs, {{"shared_link", json::object()}});
  ASSERT_EQ(folder_link.status, 200) << folder_link.body;
  ASSERT_TRUE(folder_link.json()["shared_link"]["url"].is_string());
  auto file_link = send("PUT", "files/" + id, {{"shared_link", json::object()}},
                        {{"QuarnSync", R"({"parent_sync_state": ["synced", "partially_synced"]})"}});
  ASSERT_EQ(file_link.status, 200) << file_link.body;
  std::string url = file_link.json()["shared_link"]["url"];
  EXPECT_EQ(get("files/" + id + "?fields=shared_link").json()["shared_link"]["url"], url) << "the link is kept";
  auto again = send("PUT", "files/" + id, {{"shared_link", json::object()}}).json();
  EXPECT_EQ(again["shared_link"]["url"], url) << "sharing again gives the same link";

  // Whoever has the link sees the page and downloads the file, without a token.
  auto page = client->request("GET", url, "", {{"Authorization", ""}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("a.txt"), std::string::npos);
  std::string download = file_link.json()["shared_link"]["download_url"];
  EXPECT_EQ(client->request("GET", download, "", {{"Authorization", ""}}).body, "shared words");
  EXPECT_EQ(client->request("GET", service->base_url() + "s/not-a-link", "", {{"Authorization", ""}}).status, 404);
  send("PUT", "files/" + id, {{"shared_link", nullptr}});
  EXPECT_EQ(client->request("GET", url, "", {{"Authorization", ""}}).status, 404) << "an unshared link is gone";

  // A lock that prevents downloads keeps others from the content, not its owner.
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  service->collaborate(alice, parse_id(docs), bob, "editor");
  // Here Bob holds the lock, and the last argument also blocks downloads. That makes alice, who
  // owns the file, the one who is refused.
  service->lock(bob, parse_id(id), true);
  auto refused = client->request("GET", api("files/" + id + "/content"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["code"], "access_denied_item_locked");
  auto with_url = get("files/" + id + "?fields=download_url").json();
  // The download_url is still handed out in the metadata. The lock is enforced when the address is
  // fetched, so both ways to the content give 403.
  EXPECT_EQ(client->request("GET", with_url["download_url"].get<std::string>()).status, 403);
  HttpsClient bob_client(service->ca_certificate_pem());
  bob_client.set_bearer(service->issue_tokens("bob@example.com").access_token);
  EXPECT_EQ(bob_client.request("GET", api("files/" + id + "/content")).body, "shared words");
}

TEST_F(ItemsTest, FullListingThroughItsSelfLinkAfterAFailure) {
  std::string off = make_folder("0", "Off");
  std::string on = make_folder(off, "On");
  upload_file(on, "kept.txt", "k");
  upload_file(off, "skipped.txt", "s");
  ASSERT_EQ(send("PUT", "folders/" + off, {{"sync_state", "not_synced"}}).status, 200);
  // Setting On to synced inside the unsynced Off is what turns Off into partially_synced, which
  // the checks on the listing below rely on.
  ASSERT_EQ(send("PUT", "folders/" + on, {{"sync_state", "synced"}}).status, 200);

  auto good = get("folders/0/items?view=subfolder_sync_forked_tree");
  ASSERT_EQ(good.status, 200);
  std::string link = good.header("Link").value_or("");
  ASSERT_EQ(link.front(), '<') << link;
  // Cuts the address out of the angle brackets. For "<abc>; rel" the closing bracket is at index
  // 4, so 3 characters are taken from index 1, giving "abc".
  std::string self = link.substr(1, link.find('>') - 1);

  // A transient failure may name the listing's own address; the client retries through it.
  FaultRule failure;
  failure.method = "GET";
  failure.path = "/2.0/folders/0/items";
  failure.status = 503;
  failure.code = "unavailable";
  // The rule repeats the self link of the earlier good reply, so that listing must be fetched
  // before the fault is set up.
  failure.headers = {{"Link", "<" + self + ">; rel=\"self\""}};
  service->add_fault(failure);
  auto failed = get("folders/0/items?view=subfolder_sync_forked_tree");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.header("Link").value_or(""), "<" + self + ">; rel=\"self\"");
  EXPECT_EQ(client->request("GET", self, "", {{"Authorization", ""}}).status, 401) << "the link needs the token";
  auto retried = client->request("GET", self);
  ASSERT_EQ(retried.status, 200) << retried.body;
  // The whole document is compared, so the retry must match the first listing in its items, their
  // order and any marks around them.
  EXPECT_EQ(retried.json(), good.json());

  std::map<std::string, json> by_name;
  json listing = retried.json();
  for (const auto& item : listing["items"]) by_name[item["name"]] = item;
  // The size is checked before the lookups, because operator[] on a map adds an empty entry for a
  // name that is missing. The check for skipped.txt uses count, which adds nothing.
  ASSERT_EQ(by_name.size(), 3u) << retried.body;
  EXPECT_EQ(by_name["Off"]["sync_state"], "partially_synced") << "the way to a synced folder is listed";
  EXPECT_EQ(by_name["On"]["sync_state"], "synced");
  EXPECT_EQ(by_name["kept.txt"]["parent"]["id"], on);
  EXPECT_FALSE(by_name.count("skipped.txt")) << "files of an unsynced folder are not in the synced view";
  // An item without a "synced" field counts as true, so this fails only for an item that says
  // false outright.
  for (const auto& [name, item] : by_name) EXPECT_NE(item.value("synced", true), false) << name;
  // This view is for the root alone: even a synced folder gives 400.
  EXPECT_EQ(get("folders/" + on + "/items?view=subfolder_sync_forked_tree").status, 400);
}

TEST_F(ItemsTest, FullListingPagesFromOneSnapshotToItsCompletionMark) {
  std::string a = make_folder("0", "A");
  upload_file(a, "1.txt", "1");
  upload_file("0", "2.txt", "2");
  const std::string listing = "folders/0/items?view=subfolder_sync_forked_tree";

  auto whole = get(listing).json();
  // The three items are A, 1.txt and 2.txt.
  EXPECT_EQ(whole["items"].size(), 3u);
  EXPECT_EQ(whole["complete"], true) << "a listing in one page is complete";
  EXPECT_FALSE(whole.contains("next_marker"));

  // With two items to a page the three items split into pages of 2 and 1, so the first reply must
  // carry a marker and must not claim to be complete.
  service->set_listing_options({.page_size = 2});
  auto first = get(listing);
  ASSERT_EQ(first.status, 200);
  json page = first.json();
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_FALSE(page.contains("complete"));
  ASSERT_TRUE(page["next_marker"].is_string());
  const std::string marker = page["next_marker"];
  upload_file("0", "late.txt", "l");  // after the first page: not in this listing
  auto second = get(listing + "&marker=" + marker);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.header("Link").value_or("").find("marker=" + marker), std::string::npos) << "the page's own address";
  json last = second.json();
  // Only the third of the original items is left. A page read from the live tree would also hold
  // late.txt and count 2.
  EXPECT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["complete"], true);
  EXPECT_EQ(get(listing + "&marker=nope-1").status, 400);

  // The tree now has four items including late.txt, so a first page of 2 leaves some over. A
  // client must not take such a reply for a full listing, since treating absent items as removed
  // would be wrong.
  service->set_listing_options({.page_size = 2, .stop_after_pages = 1});
  json cut = get(listing).json();
  EXPECT_EQ(cut["items"].size(), 2u);
  EXPECT_FALSE(cut.contains("complete")) << "a listing cut short says neither";
  EXPECT_FALSE(cut.contains("next_marker"));
}

}  // namespace
}  // namespace quarn::local_service::testing
