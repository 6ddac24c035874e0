// The result builder: each kind of answer of the service to the failure reason the engine acts on.
#include "sync/core/quarn_result.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quarn {
namespace {

using Reason = SyncFailureReason;
using Adjuster = FailureReasonAdjuster;

// Every answer made here carries a port and a cipher. That lets the tests show that a failed
// result keeps the port and drops the cipher, while a successful one keeps both.
HttpResponse answer(long status, std::string content_type, std::string body, HttpHeaders more = {}) {
  HttpResponse r;
  r.status = status;
  // An empty content type leaves the header out altogether, which the row "any other status" uses.
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  r.headers.insert(r.headers.end(), more.begin(), more.end());
  r.body = std::move(body);
  r.source_port = 50123;
  r.ssl_cipher = SslCipher{"ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2", 128};
  return r;
}

// The "status" in the body is 400 whatever HTTP status the answer has, so a test can tell which of
// the two a result reports. Entries of `extra` are merged at the top level and replace keys of the
// same name.
std::string error_body(const std::string& code, const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json body = {{"type", "error"}, {"status", 400}, {"code", code}, {"message", "m"}};
  body.update(extra);
  return body.dump();
}

TEST(QuarnResultBuilderTest, AnswersGiveTheirFailureReasons) {
  // An adjuster gets the reason already found and may exchange it for another. Rows with {} in its
  // place pass none.
  const Adjuster parent_deleted = &QuarnResultBuilder::map_any_item_deleted_to_parent_item_deleted;
  const Adjuster locked_download = &QuarnResultBuilder::map_locked_to_locked_against_download;
  const HttpHeaders www = {{"WWW-Authenticate", R"(Bearer realm="Service", error="invalid_token")"}};
  const nlohmann::json palisor = {{"context_info", {{"policy_source", {"palisor", "other"}}}}};
  struct Case {
    std::string name;
    long status;
    std::string content_type;
    std::string body;
    HttpHeaders headers;
    Adjuster adjuster;
    std::string_view reason;
  };
  // The reason starts from the HTTP status, and a known code in a JSON body replaces it: 409 with
  // item_name_in_use gives ITEM_NAME_IN_USE, while 403 with brand_new_code stays at
  // TRANSIENT_ERROR. Failed preconditions are ranked parent, target, destination, whatever their
  // order in the list: ["destination_sync_state", "target_sync_state"] gives ITEM_DELETED. In a
  // batch answer the first entry decides, so "trashed" wins over "bad_digest".
  const std::vector<Case> cases = {
      {"202 is a rate limit although below 400", 202, "application/json", "{}", {}, {}, Reason::RATE_LIMIT},
      {"400 without a code", 400, "text/html", "<html/>", {}, {}, Reason::BAD_REQUEST_ERROR},
      {"413", 413, "text/plain", "too big", {}, {}, Reason::ITEM_TOO_LARGE},
      {"502", 502, "text/html", "<html/>", {}, {}, Reason::TRANSIENT_ERROR},
      {"any other status", 418, "", "", {}, {}, Reason::TRANSIENT_ERROR},
      {"401 with WWW-Authenticate and no JSON", 401, "text/html", "<html/>", www, {}, Reason::AUTHENTICATION_ERROR},
      {"a known code replaces the status", 409, "application/json", error_body("item_name_in_use"), {}, {},
       Reason::ITEM_NAME_IN_USE},
      {"a code after WWW-Authenticate wins", 401, "application/json", error_body("terms_of_service_required"), www,
       {}, Reason::TERMS_OF_SERVICE_REQUIRED},
      {"the code is compared in lower case", 409, "application/json", error_body("Item_Name_Too_Long"), {}, {},
       Reason::ITEM_NAME_TOO_LONG},
      {"an unknown code keeps the status default", 403, "application/json", error_body("brand_new_code"), {}, {},
       Reason::TRANSIENT_ERROR},
      {"a charset does not hide the code", 404, "application/json; charset=utf-8", error_body("not_found"), {}, {},
       Reason::ITEM_DELETED},
      {"a JSON code under another media type is not read", 404, "text/plain", error_body("not_found"), {}, {},
       Reason::TRANSIENT_ERROR},
      {"policy source palisor", 403, "application/json", error_body("Forbidden_By_Policy", palisor), {}, {},
       Reason::FORBIDDEN_BY_PALISOR_POLICY},
      {"another policy source", 403, "application/json",
       error_body("forbidden_by_policy", {{"context_info", {{"policy_source", {"admin"}}}}}), {}, {},
       Reason::FORBIDDEN_BY_UNKNOWN_POLICY},
      {"no policy source", 403, "application/json", error_body("forbidden_by_policy"), {}, {},
       Reason::FORBIDDEN_BY_UNKNOWN_POLICY},
      {"parent precondition comes first", 412, "application/json",
       error_body("sync_state_precondition_failed",
                  {{"failed_preconditions", {"target_sync_state", "parent_sync_state"}}}),
       {}, {}, Reason::PARENT_ITEM_UNSYNCED},
      {"target precondition", 412, "application/json",
       error_body("sync_state_precondition_failed",
                  {{"failed_preconditions", {"destination_sync_state", "target_sync_state"}}}),
       {}, {}, Reason::ITEM_DELETED},
      {"destination precondition", 412, "application/json",
       error_body("sync_state_precondition_failed", {{"failed_preconditions", {"destination_sync_state"}}}), {}, {},
       Reason::PARENT_ITEM_DELETED},
      {"no known precondition", 412, "application/json",
       error_body("sync_state_precondition_failed", {{"failed_preconditions", {"other"}}}), {}, {},
       Reason::UNEXPECTED_ERROR},
      {"no precondition list", 412, "application/json", error_body("sync_state_precondition_failed"), {}, {},
       Reason::UNEXPECTED_ERROR},
      {"the first entry of a batch answer", 400, "application/json",
       nlohmann::json({{"entries", {nlohmann::json::parse(error_body("trashed")), nlohmann::json::parse(error_body("bad_digest"))}}}).dump(),
       {}, {}, Reason::ITEM_DELETED},
      {"not_found from a new-file upload", 404, "application/json", error_body("not_found"), {}, parent_deleted,
       Reason::PARENT_ITEM_DELETED},
      {"the adjuster leaves other reasons", 409, "application/json", error_body("item_name_in_use"), {},
       parent_deleted, Reason::ITEM_NAME_IN_USE},
      {"a locked download", 403, "application/json", error_body("access_denied_item_locked"), {}, locked_download,
       Reason::ITEM_LOCKED_AGAINST_DOWNLOADS},
      {"a JSON body that does not parse", 500, "application/json", "{oops", {}, {}, Reason::TRANSIENT_ERROR},
      {"a JSON body that is no map", 400, "application/json", "[1,2]", {}, {}, Reason::BAD_REQUEST_ERROR},
      {"an HTML 200 where JSON is required", 200, "text/html", "<html/>", {}, {}, Reason::TRANSIENT_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const APIResult api(answer(c.status, c.content_type, c.body, c.headers), "token-used");
    // The adjuster works on the outcome of the mapping: not_found first becomes ITEM_DELETED, and
    // parent_deleted then turns that into PARENT_ITEM_DELETED. An item_name_in_use passes through
    // it unchanged.
    const QuarnResult result = QuarnResultBuilder().from_sdk_result(api, false, c.adjuster);
    EXPECT_EQ(result.failure_reason(), c.reason);
    // This is the HTTP status and not the 400 inside the body: the item_name_in_use row expects
    // 409 here.
    EXPECT_EQ(result.error_info()["status_code"], c.status);
    EXPECT_EQ(result.source_port(), 50123);
    EXPECT_FALSE(result.ssl_cipher().has_value());
    // A failure built from an answer holds no item at all, not even an empty JSON value.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result.quarn_item()));
  }
}

// All rows are sent with status 400, whose default is BAD_REQUEST_ERROR. No row expects that
// reason, so a code that was not read would fail its row instead of passing by chance.
TEST(QuarnResultBuilderTest, EveryCodeOfTheTableIsRead) {
  struct Row {
    std::string_view code;
    std::string_view reason;
  };
  // A sample of the table, each row sent the way the service sends it.
  for (const Row& row : {Row{"internal_server_error", Reason::TRANSIENT_ERROR}, Row{"invalid_item", Reason::ITEM_DELETED},
                         Row{"item_name_invalid", Reason::ITEM_NAME_NOT_VALID},
                         Row{"access_denied_insufficient_permissions", Reason::PERMISSION_ERROR},
                         Row{"api_key_invalid", Reason::AUTHENTICATION_ERROR},
                         Row{"storage_limit_exceeded", Reason::QUOTA_EXCEEDED},
                         Row{"item_content_hash_mismatch", Reason::VERSION_MISMATCH},
                         Row{"folder_not_empty", Reason::FOLDER_NOT_EMPTY},
                         Row{"cyclical_folder_structure", Reason::UNEXPECTED_ERROR},
                         Row{"rate_limit_exceeded", Reason::COMMUNICATION_ERROR},
                         Row{"access_exception_ekm", Reason::ACCESS_EXCEPTION_EKM},
                         Row{"precondition_failed", Reason::VERSION_MISMATCH},
                         Row{"file_size_limit_exceeded", Reason::ITEM_TOO_LARGE},
                         Row{"cannot_make_collaborated_subfolder_private",
                             Reason::CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE}}) {
    SCOPED_TRACE(std::string(row.code));
    const APIResult api(answer(400, "application/json", error_body(std::string(row.code))), "t");
    EXPECT_EQ(QuarnResultBuilder().from_sdk_result(api).failure_reason(), row.reason);
    // Reasons are plain strings, so the compiler cannot catch one outside the set; this check
    // does.
    EXPECT_TRUE(enum_contains<SyncFailureReason>(row.reason));
  }
  EXPECT_FALSE(QuarnResultBuilder::reason_for_error_code("FORBIDDEN").has_value());  // callers lower the case
}

// One capture serves both answers, so the order matters: the absence of the message has to be
// checked before global_folder_move logs it. A code the table does not know is not logged as
// unexpected, but a known one that the engine should not meet is.
TEST(QuarnResultBuilderTest, UnexpectedCodesAreLoggedAtErrorAndUnknownOnesAreNot) {
  test_support::LogCapture capture;
  QuarnResultBuilder().from_sdk_result(APIResult(answer(403, "application/json", error_body("brand_new_code")), "t"));
  EXPECT_FALSE(capture.contains("Unexpected error_code in a Quarn response"));
  QuarnResultBuilder().from_sdk_result(APIResult(answer(409, "application/json", error_body("global_folder_move")), "t"));
  EXPECT_TRUE(capture.contains("Unexpected error_code in a Quarn response: global_folder_move"));
}

TEST(QuarnResultBuilderTest, ASuccessCarriesItsItemLinksPortAndCipher) {
  const APIResult api(answer(200, "application/json", R"({"id":"5","type":"file"})",
                             {{"Link", R"(<https://api.example/2.0/events?stream_position=9>; rel="next")"}}),
                      "t");
  const QuarnResult result = QuarnResultBuilder().from_sdk_result(api);
  ASSERT_TRUE(result.is_success());
  EXPECT_EQ(result.quarn_item_json()["id"], "5");
  // The Link header is parsed into a map from relation to link, so the next page is found under
  // "next".
  EXPECT_EQ(result.links()["next"]["url"], "https://api.example/2.0/events?stream_position=9");
  EXPECT_EQ(result.source_port(), 50123);
  ASSERT_TRUE(result.ssl_cipher().has_value());
  EXPECT_EQ(result.ssl_cipher()->protocol, "TLSv1.2");
  // The full text contains the item itself, while the unique message below names just the type of
  // the error info, "NoneType" when there is none. Messages of the same kind of result therefore
  // stay equal whatever the item.
  EXPECT_EQ(result.to_string(), R"(SUCCESS Quarn item=[{"id":"5","type":"file"}])");
  EXPECT_EQ(result.get_unique_unformatted_message(), "SUCCESS Error info=NoneType");
}

TEST(QuarnResultBuilderTest, AFailureCarriesItsErrorInfo) {
  const QuarnResult result =
      QuarnResultBuilder().from_sdk_result(APIResult(answer(404, "application/json", error_body("not_found")), "t"));
  // error_info keeps the parsed body under response_data, next to the HTTP status.
  EXPECT_EQ(result.error_info()["response_data"]["code"], "not_found");
  EXPECT_TRUE(result.to_string().starts_with("FAILED ITEM_DELETED Error info=[{")) << result.to_string();
  // "dict" stands for an error info that is a map. Its content is left out, so two ITEM_DELETED
  // failures with different bodies give the same message.
  EXPECT_EQ(result.get_unique_unformatted_message(), "FAILED ITEM_DELETED Error info=dict");
  // Without error info the bracketed part is left out, and a result built from nothing counts as a
  // success.
  EXPECT_EQ(QuarnResult({.failure_reason = Reason::RETRY_AFTER}).to_string(), "FAILED RETRY_AFTER");
  EXPECT_EQ(QuarnResult().to_string(), "SUCCESS");
}

TEST(LinkHeaderTest, LinksAreKeyedByTheirRelation) {
  // Three links cover the forms: a quoted relation with a further parameter, an unquoted relation,
  // and no relation at all. The last is filed under its own address, so it is not lost.
  const auto links = parse_link_header(
      R"(<https://a.example/x?marker=1>; rel="next"; title=Next, <https://a.example/first>; rel=first, <https://a.example/bare>)");
  EXPECT_EQ(links["next"]["url"], "https://a.example/x?marker=1");
  EXPECT_EQ(links["next"]["title"], "Next");
  EXPECT_EQ(links["first"]["url"], "https://a.example/first");
  EXPECT_EQ(links["https://a.example/bare"]["url"], "https://a.example/bare");
  // Empty or malformed input gives an empty map and no exception.
  EXPECT_TRUE(parse_link_header("").empty());
  EXPECT_TRUE(parse_link_header("garbage").empty());
}

}  // namespace
}  // namespace quarn
