// What every REST call of the loopback service shares, over real HTTPS: the error object labelled
// exactly "application/json", JSON bodies read whatever their content type (OPTIONS included),
// and the QuarnSync header read as a text or a list of known states.
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

// The checks are non-fatal, so one wrong member doesn't hide the others. The status is compared
// twice, on the HTTP line and inside the body, and the two must agree.
class ConventionsTest : public ServiceTest {
 protected:
  // Checks the members the client reads in every error body.
  static void expect_error_object(const HttpsReply& r, long status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << "error bodies are parsed only with this exact type";
    auto body = r.json();
    EXPECT_EQ(body["type"], "error");
    EXPECT_EQ(body["status"], status);
    EXPECT_EQ(body["code"], code);
    EXPECT_TRUE(body["message"].is_string());
    // Reading a missing or non-string request_id as a string throws, so that also fails the test,
    // not just an empty one.
    EXPECT_FALSE(body["request_id"].get<std::string>().empty());
  }
};

TEST_F(ConventionsTest, UnknownPathsMethodsAndItemsAnswerTheErrorObject) {
  expect_error_object(get("no/such/resource"), 404, "not_found");
  // This request goes to the server's base URL instead of through the API helper, so paths outside
  // the API get the same error object.
  expect_error_object(client->request("GET", service->base_url() + "nowhere"), 404, "not_found");
  // The path exists, so an unsupported method on it is a 405 and not a 404.
  expect_error_object(client->request("PATCH", api("users/me")), 405, "method_not_allowed");
  expect_error_object(get("files/123456789"), 404, "not_found");
  // An id that is not a number counts as an unknown item, not as a bad request.
  expect_error_object(get("files/not-a-number"), 404, "not_found");
}

TEST_F(ConventionsTest, JsonBodiesAreReadWhateverTheirContentType) {
  const std::vector<std::string> types = {"", "application/json", "application/x-www-form-urlencoded",
                                          "text/plain; charset=utf-8"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    HttpsClient::Headers headers;
    // The empty entry stands for a request to which the test adds no Content-Type.
    if (!types[i].empty()) headers.emplace_back("Content-Type", types[i]);
    // The index keeps the four names apart ("Typed 0" to "Typed 3"), so a name conflict can't be
    // mistaken for a body that was not read.
    auto r = send("POST", "folders", {{"name", "Typed " + std::to_string(i)}, {"parent", {{"id", "0"}}}}, headers);
    EXPECT_EQ(r.status, 201) << types[i] << ": " << r.body;
  }
  // The right content type doesn't rescue a body that breaks off in the middle.
  expect_error_object(client->request("POST", api("folders"), "{\"name\": ", {{"Content-Type", "application/json"}}),
                      400, "bad_request");

  // A preflight carries its question in the body of an OPTIONS request.
  upload_file("0", "taken.txt", "t");
  auto free_name = client->request("OPTIONS", api("files/content"), R"({"parent":{"id":"0"},"name":"free.txt","size":3})");
  EXPECT_EQ(free_name.status, 200) << free_name.body;
  EXPECT_TRUE(free_name.json()["upload_url"].is_string());
  // This preflight leaves out the size, and the taken name is still what decides the answer.
  expect_error_object(client->request("OPTIONS", api("files/content"), R"({"parent":{"id":"0"},"name":"taken.txt"})"),
                      409, "item_name_in_use");
}

TEST_F(ConventionsTest, QuarnSyncHeaderTakesATextOrAListOfKnownStates) {
  int n = 0;
  // The counter rises on refused calls too, so each folder name is new and only the header can
  // cause a refusal.
  auto create = [&](const std::string& header) {
    return send("POST", "folders", {{"name", "Pre " + std::to_string(++n)}, {"parent", {{"id", "0"}}}},
                {{"QuarnSync", header}});
  };
  EXPECT_EQ(create(R"({"destination_sync_state": "synced"})").status, 201) << "the root counts as synced";
  EXPECT_EQ(create(R"({"destination_sync_state": ["synced", "partially_synced"]})").status, 201);
  // Members the service doesn't know are ignored, not refused.
  EXPECT_EQ(create(R"({"some_future_member": 1})").status, 201);

  // The header is well formed, but the root is synced and the list allows only not_synced. That
  // makes it a failed precondition (412) and not a malformed header (400).
  auto refused = create(R"({"destination_sync_state": ["not_synced"]})");
  expect_error_object(refused, 412, "sync_state_precondition_failed");
  EXPECT_EQ(refused.json()["failed_preconditions"], json::array({"destination_sync_state"}));

  // In order: broken JSON, an array where an object is needed, an unknown state, a number as the
  // state, and a list holding something other than text.
  for (const std::string& malformed : {std::string("{"), std::string("[\"synced\"]"),
                                       std::string(R"({"destination_sync_state": "half_synced"})"),
                                       std::string(R"({"destination_sync_state": 1})"),
                                       std::string(R"({"destination_sync_state": [true]})")}) {
    expect_error_object(create(malformed), 400, "bad_request");
  }
}

}  // namespace
}  // namespace quarn::local_service::testing
