// The rules of item changes on the loopback service over real HTTPS: which error code and status
// each refused change gives (gone parents, the other kind of item, locks, the root), the QuarnSync
// preconditions with every failed one listed, and If-Match with the etag or the file's SHA-1.
#include "local_service/util.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

// These tests send changes that the service must refuse, then compare the status and the error
// code and often read the item back to show that nothing changed. Trees are built as alice through
// the fixture's helpers, and other users get their own client with their own token. collaborator,
// post_upload and code_of cover the second user, the multipart upload and the reading of error
// codes. This constant is JSON text, pasted unquoted into the QuarnSync headers as the set of
// accepted states. Order matters within a test: items are trashed, unsynced or locked first, and
// the requests that succeed come after the refused ones they are compared with.
const std::string kSynced = R"(["synced", "partially_synced"])";

class ItemRulesTest : public ServiceTest {
 protected:
  // A second user with an editor's share of `folder`, and a client signed in as that user.
  std::unique_ptr<HttpsClient> collaborator(const std::string& folder) {
    // The account has to exist before the share and the token can refer to it. The role is fixed
    // to editor, so a test about viewers sets up its user itself.
    Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
    service->collaborate(alice, parse_id(folder), bob, "editor");
    auto bob_client = std::make_unique<HttpsClient>(service->ca_certificate_pem());
    bob_client->set_bearer(service->issue_tokens("bob@example.com").access_token);
    return bob_client;
  }

  // The headers are taken by value because the content type is added to them. Its boundary "rules"
  // must be the same as the one given to the body builder, or the parts cannot be told apart.
  // Without `as` the upload goes out as alice.
  HttpsReply post_upload(const std::string& url, const json& metadata, const std::string& content,
                         HttpsClient::Headers headers = {}, HttpsClient* as = nullptr) {
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=rules");
    return (as ? as : client.get())
        ->request("POST", url, test_support::multipart_upload_body("rules", metadata, content), headers);
  }

  // Keeps two failures apart: a reply that is not JSON gives the marker text and is never parsed,
  // while JSON without a code gives an empty string. The content type must match exactly, so
  // "application/json; charset=utf-8" would also give the marker.
  static std::string code_of(const HttpsReply& r) {
    if (r.header("Content-Type").value_or("") != "application/json") return "(no JSON body)";
    return r.json().value("code", "");
  }
};

TEST_F(ItemRulesTest, FoldersAndFilesAreNotFoundUnderEachOthersPaths) {
  std::string docs = make_folder("0", "Docs");
  std::string file = upload_file(docs, "a.txt", "a")["id"];
  struct Case {
    std::string method, path;
  };
  // Both ids are real and belong to alice, only the path names the other kind of item. The 404
  // therefore shows that the kind is part of the lookup.
  for (const auto& c : std::vector<Case>{{"GET", "folders/" + file},
                                         {"GET", "folders/" + file + "/items"},
                                         {"GET", "folders/" + file + "/collaborations"},
                                         {"PUT", "folders/" + file},
                                         {"DELETE", "folders/" + file},
                                         {"GET", "files/" + docs},
                                         {"GET", "files/" + docs + "/content"},
                                         {"PUT", "files/" + docs},
                                         {"DELETE", "files/" + docs}}) {
    // PUT gets a valid body, so that its refusal is about the id and not about a missing or
    // malformed change.
    auto r = client->request(c.method, api(c.path), c.method == "PUT" ? R"({"name":"x"})" : "");
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(code_of(r), "not_found") << c.method << " " << c.path;
  }
  EXPECT_EQ(get("files/" + file + "?fields=name").json()["name"], "a.txt") << "nothing changed";
  EXPECT_EQ(get("folders/" + docs + "?fields=name").json()["name"], "Docs");
}

TEST_F(ItemRulesTest, ATrashedParentIsNotFoundAndSyncedNowhere) {
  std::string gone = make_folder("0", "Gone");
  std::string other = make_folder("0", "Other");
  std::string file = upload_file(other, "f.txt", "f")["id"];
  std::string folder = make_folder(other, "Sub");
  ASSERT_EQ(client->request("DELETE", api("folders/" + gone + "?recursive=true")).status, 204);

  // Adding to it: the parent is not found (the client reads PARENT_ITEM_DELETED).
  auto create = send("POST", "folders", {{"name", "x"}, {"parent", {{"id", gone}}}});
  EXPECT_EQ(create.status, 404);
  EXPECT_EQ(code_of(create), "not_found");
  // The OPTIONS request is the check before an upload: it carries the name, size and parent but no
  // content, and has to give the same answer as the real upload below.
  auto preflight = send("OPTIONS", "files/content", {{"parent", {{"id", gone}}}, {"name", "x"}, {"size", 1}});
  EXPECT_EQ(preflight.status, 404);
  EXPECT_EQ(code_of(preflight), "not_found");
  auto uploaded = post_upload(upload("files/content"), {{"parent", {{"id", gone}}}, {"name", "x"}}, "x");
  EXPECT_EQ(uploaded.status, 404);
  EXPECT_EQ(code_of(uploaded), "not_found");

  // Moving into it: with the mirror mode's header the destination fails its sync state, without it
  // the destination is not found.
  auto with_header = send("PUT", "files/" + file, {{"parent", {{"id", gone}}}},
                          {{"QuarnSync", R"({"parent_sync_state": )" + kSynced + R"(, "destination_sync_state": )" +
                                             kSynced + "}"}});
  EXPECT_EQ(with_header.status, 412);
  EXPECT_EQ(code_of(with_header), "sync_state_precondition_failed");
  EXPECT_EQ(with_header.json()["failed_preconditions"], json::array({"destination_sync_state"}));
  // The same rule for a folder, whose own state is checked as the target. Sub passes, so again
  // only the destination is reported.
  auto folder_move = send("PUT", "folders/" + folder, {{"parent", {{"id", gone}}}},
                          {{"QuarnSync", R"({"target_sync_state": )" + kSynced + R"(, "destination_sync_state": )" +
                                             kSynced + "}"}});
  EXPECT_EQ(folder_move.status, 412);
  EXPECT_EQ(folder_move.json()["failed_preconditions"], json::array({"destination_sync_state"}));
  auto without_header = send("PUT", "files/" + file, {{"parent", {{"id", gone}}}});
  EXPECT_EQ(without_header.status, 404);
  EXPECT_EQ(code_of(without_header), "not_found");
  EXPECT_EQ(get("files/" + file + "?fields=parent").json()["parent"]["id"], other) << "the file stayed";

  // The trashed folder itself is "trashed"; one that never was is "not_found".
  EXPECT_EQ(code_of(get("folders/" + gone)), "trashed");
  EXPECT_EQ(code_of(get("folders/987654321")), "not_found");
  // An id that is not a number is answered like an unknown one, not as a malformed request.
  EXPECT_EQ(code_of(get("files/not-a-number")), "not_found");
}

TEST_F(ItemRulesTest, EveryFailedPreconditionIsListedInOrder) {
  std::string off = send("POST", "folders", {{"name", "Off"}, {"parent", {{"id", "0"}}}}).json()["id"];
  std::string off2 = make_folder("0", "Off2");
  std::string moving = make_folder(off, "Moving");
  std::string file = upload_file(off, "f.txt", "f")["id"];
  // The folders are unsynced only after Moving and the file are in place, so the content takes
  // part in the change as well: Moving must no longer count as synced below.
  ASSERT_EQ(send("PUT", "folders/" + off, {{"sync_state", "not_synced"}}).status, 200);
  ASSERT_EQ(send("PUT", "folders/" + off2, {{"sync_state", "not_synced"}}).status, 200);

  // Asks for all three conditions at once, and each fails: Moving lies in the unsynced Off, Off is
  // its parent and Off2 is the destination. Stopping at the first failure would give a list of
  // one.
  const std::string all = R"({"target_sync_state": )" + kSynced + R"(, "parent_sync_state": )" + kSynced +
                          R"(, "destination_sync_state": )" + kSynced + "}";
  auto folder_move = send("PUT", "folders/" + moving, {{"parent", {{"id", off2}}}}, {{"QuarnSync", all}});
  ASSERT_EQ(folder_move.status, 412);
  auto body = folder_move.json();
  // JSON arrays compare element by element, so this fixes the order target, parent, destination as
  // well as the content.
  EXPECT_EQ(body["failed_preconditions"],
            json::array({"target_sync_state", "parent_sync_state", "destination_sync_state"}));
  EXPECT_EQ(body["context_info"]["failed_preconditions"], body["failed_preconditions"]);
  EXPECT_EQ(body["status"], 412);
  EXPECT_EQ(body["type"], "error");

  // A file has no sync state of its own: its parent's counts.
  auto version = send("OPTIONS", "files/" + file + "/content", {{"name", "f.txt"}, {"size", 1}},
                      {{"QuarnSync", R"({"parent_sync_state": )" + kSynced + "}"}});
  EXPECT_EQ(version.status, 412);
  EXPECT_EQ(version.json()["failed_preconditions"], json::array({"parent_sync_state"}));
  auto remove = client->request("DELETE", api("files/" + file), "",
                                {{"QuarnSync", R"({"parent_sync_state": )" + kSynced + "}"}});
  EXPECT_EQ(remove.status, 412);
  // Sharing is a change too and obeys the parent's state. Here the accepted state is a single
  // string instead of an array.
  auto link = send("PUT", "files/" + file, {{"shared_link", json::object()}},
                   {{"QuarnSync", R"({"parent_sync_state": "synced"})"}});
  EXPECT_EQ(link.status, 412);
  EXPECT_TRUE(get("files/" + file + "?fields=shared_link").json()["shared_link"].is_null()) << "nothing changed";

  // A rename in place names no destination; moving to the root needs none either: it is synced.
  auto rename = send("PUT", "folders/" + off2, {{"name", "Off3"}},
                     {{"QuarnSync", R"({"target_sync_state": "not_synced"})"}});
  EXPECT_EQ(rename.status, 200) << rename.body;
  // The header names the destination only, so the unsynced folder that the file leaves is not
  // checked and the move goes through.
  auto to_root = send("PUT", "files/" + file, {{"parent", {{"id", "0"}}}},
                      {{"QuarnSync", R"({"destination_sync_state": "synced"})"}});
  EXPECT_EQ(to_root.status, 200) << to_root.body;

  // The root is synced, so a known state that does not match would give 412. The 400 shows that an
  // unknown state word is rejected as a bad header before any comparison.
  auto malformed = send("POST", "folders", {{"name", "m"}, {"parent", {{"id", "0"}}}},
                        {{"QuarnSync", R"({"destination_sync_state": ["sideways"]})"}});
  EXPECT_EQ(malformed.status, 400);
}

TEST_F(ItemRulesTest, IfMatchTakesTheEtagOrTheFilesSha1) {
  std::string docs = make_folder("0", "Docs");
  json file = upload_file(docs, "a.txt", "one");
  std::string id = file["id"];
  const std::string sha1 = sha1_hex("one");

  // The new-version preflight and the file removal take the content SHA-1 or the etag.
  EXPECT_EQ(send("OPTIONS", "files/" + id + "/content", {{"name", "a.txt"}, {"size", 3}}, {{"If-Match", sha1}}).status,
            200);
  // The preflight changes nothing, so the etag from the upload reply still fits after the first
  // one.
  EXPECT_EQ(send("OPTIONS", "files/" + id + "/content", {{"name", "a.txt"}, {"size", 3}},
                 {{"If-Match", file["etag"].get<std::string>()}})
                .status,
            200);
  // The value has the form of a SHA-1 but belongs to other content, so it must match neither the
  // file's hash nor its etag.
  auto stale_preflight =
      send("OPTIONS", "files/" + id + "/content", {{"name", "a.txt"}}, {{"If-Match", sha1_hex("zero")}});
  EXPECT_EQ(stale_preflight.status, 412);
  EXPECT_EQ(code_of(stale_preflight), "precondition_failed");
  EXPECT_EQ(client->request("DELETE", api("files/" + id), "", {{"If-Match", sha1_hex("zero")}}).status, 412);

  // A folder's etag changes with its rename: the old one no longer moves it.
  std::string etag = get("folders/" + docs + "?fields=name,parent,etag").json()["etag"];
  ASSERT_EQ(send("PUT", "folders/" + docs, {{"name", "Docs2"}}, {{"If-Match", etag}}).status, 200);
  // X is created while the arguments are evaluated, so the destination exists before the move is
  // sent and the old etag is the only reason left for the refusal.
  auto stale_move = send("PUT", "folders/" + docs, {{"parent", {{"id", make_folder("0", "X")}}}}, {{"If-Match", etag}});
  EXPECT_EQ(stale_move.status, 412);
  // recursive=true rules out the error for a folder that is not empty, as the file is still
  // inside. A failed delete must leave it there for the last step.
  EXPECT_EQ(client->request("DELETE", api("folders/" + docs + "?recursive=true"), "", {{"If-Match", etag}}).status,
            412);

  // The hash from the start still fits: neither the refused delete nor the rename of the parent
  // folder touched the content.
  EXPECT_EQ(client->request("DELETE", api("files/" + id), "", {{"If-Match", sha1}}).status, 204);
}

TEST_F(ItemRulesTest, ALockKeepsEveryOtherUserFromChangingTheFile) {
  std::string shared = make_folder("0", "Shared");
  auto bob = collaborator(shared);
  json file = upload_file(shared, "plan.txt", "v1");
  std::string id = file["id"];
  auto locked = send("PUT", "files/" + id + "?fields=lock", {{"lock", {{"", ""}}}});
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.json()["lock"]["type"], "lock");
  // A second lock request from the holder succeeds and returns the same id, so a client may repeat
  // it without losing track of its lock.
  EXPECT_EQ(send("PUT", "files/" + id + "?fields=lock", {{"lock", {{"", ""}}}}).json()["lock"]["id"],
            locked.json()["lock"]["id"])
      << "locking again keeps the lock";

  // The braces run the six requests in this order before any is checked, and the index in a
  // failure message names the one at fault: 0 lock, 1 unlock, 2 move, 3 delete, 4 version
  // preflight, 5 version upload. Bob is an editor, so the lock is what refuses them.
  std::vector<HttpsReply> refused = {
      bob->request("PUT", api("files/" + id + "?fields=lock"), json{{"lock", {{"", ""}}}}.dump()),
      bob->request("PUT", api("files/" + id + "?fields=lock"), json{{"lock", nullptr}}.dump()),
      bob->request("PUT", api("files/" + id), json{{"parent", {{"id", "0"}}}}.dump()),
      bob->request("DELETE", api("files/" + id)),
      bob->request("OPTIONS", api("files/" + id + "/content"), json{{"name", "plan.txt"}, {"size", 2}}.dump()),
      post_upload(upload("files/" + id + "/content"), json::object(), "v2", {}, bob.get()),
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(refused[i].status, 403) << i << ": " << refused[i].body;
    EXPECT_EQ(code_of(refused[i]), "access_denied_item_locked") << i;
  }
  // Read back after all six attempts: the content is still v1 and the lock still belongs to alice,
  // so Bob neither replaced the file nor took over the lock.
  auto still = get("files/" + id + "?fields=sha1,name,lock").json();
  EXPECT_EQ(still["sha1"], sha1_hex("v1"));
  EXPECT_EQ(still["lock"]["created_by"]["id"], std::to_string(alice));

  // The holder changes the file; after the unlock the others may too.
  EXPECT_EQ(post_upload(upload("files/" + id + "/content"), json::object(), "v2").status, 201);
  auto unlocked = send("PUT", "files/" + id + "?fields=lock", {{"lock", nullptr}});
  ASSERT_EQ(unlocked.status, 200);
  EXPECT_TRUE(unlocked.json()["lock"].is_null());
  // This is the request that was refused as number 3 above. It succeeds once the lock is gone,
  // which shows that the role was never the obstacle.
  EXPECT_EQ(bob->request("DELETE", api("files/" + id)).status, 204);
}

TEST_F(ItemRulesTest, RefusalsOfTheRootAndOfViewers) {
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  auto root_share = send("POST", "collaborations",
                         {{"item", {{"type", "folder"}, {"id", "0"}}},
                          {"accessible_by", {{"type", "user"}, {"id", std::to_string(bob)}}},
                          {"role", "editor"}});
  EXPECT_EQ(root_share.status, 403);
  EXPECT_EQ(code_of(root_share), "cannot_collaborate_root_folder");
  EXPECT_EQ(send("PUT", "folders/0", {{"name", "Mine"}}).status, 403);
  // recursive=true takes away the complaint about content, so what remains is the refusal of the
  // root itself.
  EXPECT_EQ(client->request("DELETE", api("folders/0?recursive=true")).status, 403);

  std::string shared = make_folder("0", "Shared");
  std::string id = upload_file(shared, "a.txt", "a")["id"];
  service->collaborate(alice, parse_id(shared), bob, "viewer");
  HttpsClient viewer(service->ca_certificate_pem());
  viewer.set_bearer(service->issue_tokens("bob@example.com").access_token);
  // A rename, a delete, a new folder and an upload preflight stand for the changes a viewer may
  // not make. The code names the missing permission, unlike the one for a locked file, so a client
  // can tell the two 403 replies apart.
  for (auto r : {viewer.request("PUT", api("files/" + id), json{{"name", "b.txt"}}.dump()),
                 viewer.request("DELETE", api("files/" + id)),
                 viewer.request("POST", api("folders"), json{{"name", "n"}, {"parent", {{"id", shared}}}}.dump()),
                 viewer.request("OPTIONS", api("files/content"),
                                json{{"parent", {{"id", shared}}}, {"name", "n"}, {"size", 1}}.dump())}) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(code_of(r), "access_denied_insufficient_permissions");
  }
  EXPECT_EQ(viewer.request("GET", api("files/" + id + "/content")).body, "a") << "a viewer still reads";
  EXPECT_EQ(viewer.request("GET", api("files/" + id + "?fields=permissions")).json()["permissions"]["can_download"],
            true);

  // A previewer sees the file but may not download it.
  Id carol = service->add_user("carol@example.com", "carol-pw", "Carol");
  service->collaborate(alice, parse_id(shared), carol, "previewer");
  HttpsClient previewer(service->ca_certificate_pem());
  previewer.set_bearer(service->issue_tokens("carol@example.com").access_token);
  auto info = previewer.request("GET", api("files/" + id + "?fields=name,permissions,download_url")).json();
  EXPECT_EQ(info["name"], "a.txt");
  EXPECT_EQ(info["permissions"]["can_download"], false);
  // The metadata still gives a previewer a download_url, so both the content path and that address
  // have to enforce the role.
  for (const auto& url : {api("files/" + id + "/content"), info["download_url"].get<std::string>()}) {
    auto refused = previewer.request("GET", url);
    EXPECT_EQ(refused.status, 403) << url;
    EXPECT_EQ(code_of(refused), "access_denied_insufficient_permissions") << url;
  }
}

TEST_F(ItemRulesTest, BodiesThatAreNoJsonObjectAreRefused) {
  std::string folder = make_folder("0", "Target");
  std::string file = upload_file("0", "target.txt", "x")["id"];
  // Each text is valid JSON but not an object, so parsing succeeds and the refusal has to come
  // from a check of the type. Without it a lookup of "name" in an array or a number would go wrong
  // later.
  for (const char* body : {"[1, 2]", "\"a name\"", "42", "null", "true"}) {
    for (const std::string& path : {"folders/" + folder, "files/" + file}) {
      auto r = client->request("PUT", api(path), body);
      EXPECT_EQ(r.status, 400) << "PUT " << path << " " << body << ": " << r.body;
      EXPECT_EQ(code_of(r), "bad_request");
    }
    EXPECT_EQ(client->request("POST", api("folders"), body).status, 400) << body;
  }
  // After ten refused PUT requests, five of them on this folder, its name must be the original
  // one.
  EXPECT_EQ(get("folders/" + folder).json()["name"], "Target");
}

}  // namespace
}  // namespace quarn::local_service::testing
