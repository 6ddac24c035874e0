// Search and path reconstruction on the loopback service over real HTTPS, as the program's
// stand-ins for the maker's SDK use them: pages of hits by name or content in the user's view,
// each hit then read by id, and the path of an item from the root down.
#include "local_service/util.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

class SearchTest : public ServiceTest {
 protected:
  json search(const std::string& query, int offset, const std::string& types = "name,file_content") {
    auto r = get("search?query=" + url_encode(query) + "&limit=10&offset=" + std::to_string(offset) +
                 "&content_types=" + types);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

TEST_F(SearchTest, HitsComeInPagesAndOnlyFromTheUsersView) {
  std::string docs = make_folder("0", "Docs");
  for (int i = 0; i < 12; ++i) upload_file(docs, "report-" + std::to_string(i) + ".txt", "x");
  std::string gone = upload_file(docs, "report-gone.txt", "x")["id"];
  ASSERT_EQ(client->request("DELETE", api("files/" + gone)).status, 204);
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  service->upload_file(bob, kRootId, "report-of-bob.txt", "x");

  std::set<std::string> ids;
  auto first = search("Report", 0, "name");
  EXPECT_EQ(first["total_count"], 12) << "trashed items and other users' items are not found";
  for (int offset = 0; offset < 20; offset += 10) {
    auto page = search("Report", offset, "name");
    EXPECT_EQ(page["total_count"], 12);
    EXPECT_EQ(page["entries"].size(), offset == 0 ? 10u : 2u);
    for (const auto& hit : page["entries"]) {
      EXPECT_EQ(hit["type"], "file");
      ids.insert(hit["id"].get<std::string>());
      // Each hit is read back by its id.
      auto item = get("files/" + hit["id"].get<std::string>() + "?fields=id,name").json();
      EXPECT_EQ(item["name"], hit["name"]);
    }
  }
  EXPECT_EQ(ids.size(), 12u) << "the pages do not overlap";
  EXPECT_EQ(search("report", 20, "name")["entries"].size(), 0u);

  auto folders = search("docs", 0);
  ASSERT_EQ(folders["total_count"], 1);
  EXPECT_EQ(folders["entries"][0]["type"], "folder");
  EXPECT_EQ(get("folders/" + folders["entries"][0]["id"].get<std::string>() + "?fields=id,name").json()["name"],
            "Docs");

  // Shared with alice, bob's file is found too.
  Id team = parse_id(service->create_folder(bob, kRootId, "Team")["id"]);
  service->upload_file(bob, team, "report-team.txt", "x");
  service->collaborate(bob, team, alice, "viewer");
  EXPECT_EQ(search("report", 0, "name")["total_count"], 13);
}

TEST_F(SearchTest, PathCollectionRunsFromTheRootInTheUsersView) {
  std::string a = make_folder("0", "A");
  std::string b = make_folder(a, "B");
  std::string file = upload_file(b, "deep.txt", "d")["id"];

  auto path = get("files/" + file + "?fields=name,path_collection").json();
  EXPECT_EQ(path["name"], "deep.txt");
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : path["path_collection"]["entries"]) {
    EXPECT_EQ(e["type"], "folder");
    entries.emplace_back(e["id"], e["name"]);
  }
  EXPECT_EQ(path["path_collection"]["total_count"], 3);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"0", "All Files"}, {a, "A"}, {b, "B"}}));
  auto folder_path = get("folders/" + b + "?fields=name,path_collection").json();
  EXPECT_EQ(folder_path["path_collection"]["total_count"], 2);
  auto root_path = get("folders/0?fields=name,path_collection").json();
  EXPECT_EQ(root_path["path_collection"]["total_count"], 0);

  // A collaborator sees the shared folder in the root of their own tree.
  Id bob = service->add_user("bob@example.com", "bob-pw", "Bob");
  service->collaborate(alice, parse_id(b), bob, "editor");
  HttpsClient bob_client(service->ca_certificate_pem());
  bob_client.set_bearer(service->issue_tokens("bob@example.com").access_token);
  auto bob_path = bob_client.request("GET", api("files/" + file + "?fields=name,path_collection")).json();
  ASSERT_EQ(bob_path["path_collection"]["total_count"], 2);
  EXPECT_EQ(bob_path["path_collection"]["entries"][0]["id"], "0");
  EXPECT_EQ(bob_path["path_collection"]["entries"][1]["id"], b);

  // A renamed folder shows its new name in the paths below it.
  ASSERT_EQ(send("PUT", "folders/" + a, {{"name", "A-renamed"}}).status, 200);
  EXPECT_EQ(get("files/" + file + "?fields=path_collection").json()["path_collection"]["entries"][1]["name"],
            "A-renamed");
}

}  // namespace
}  // namespace quarn::local_service::testing
