// Test control of the loopback service over real HTTPS: scripted faults, offline periods, the
// request log, connection counters, the JSON control API, the metrics collector and releases.
#include <thread>

#include "local_service/util.h"
#include "service_fixture.h"

namespace quarn::local_service::testing {
namespace {

// Adds nothing to ServiceTest and only groups these tests under one suite name. GoogleTest builds
// a new fixture object for each test, so a test that needs other service options can replace
// `service` in its own body.
class ControlTest : public ServiceTest {};

// A rule's `times` counts matching requests down. With 2, the first and second GET get the
// scripted 503 and the third falls through to the real handler.
TEST_F(ControlTest, ScriptedServiceUnavailableWithRetryAfterThenNormalAnswers) {
  FaultRule rule;
  rule.method = "GET";
  // Rules match the full path on the server, including the /2.0 prefix that get() puts in front of
  // its argument.
  rule.path = "/2.0/users/me";
  rule.times = 2;
  rule.status = 503;
  rule.code = "unavailable";
  rule.headers = {{"Retry-After", "30"}};
  service->add_fault(rule);

  for (int i = 0; i < 2; ++i) {
    auto r = get("users/me");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "30");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The rule set no body, so the JSON error body is built from its `code`.
    EXPECT_EQ(r.json()["code"], "unavailable");
  }
  EXPECT_EQ(get("users/me").status, 200) << "the fault was good for two requests";
}

TEST_F(ControlTest, FaultAnswersOfEveryShape) {
  // Queues one rule and at once sends the single request that uses it up. The pairing matters
  // because all rules here share one path: a rule left unused would answer the next step's request
  // instead.
  auto fault = [&](FaultRule rule) {
    rule.path = "/2.0/users/me";
    service->add_fault(std::move(rule));
    return get("users/me");
  };
  FaultRule policy;
  policy.status = 403;
  policy.code = "forbidden_by_policy";
  policy.context_info = {{"policy_source", json::array({"palisor"})}};
  policy.content_type = "application/json; charset=utf-8";
  auto r = fault(policy);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.json()["context_info"]["policy_source"][0], "palisor");

  FaultRule html;
  html.status = 200;
  // A 200 with an HTML page: the status alone does not tell a client that the body is JSON.
  html.html_body = true;
  r = fault(html);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<html>"), std::string::npos);

  FaultRule auth;
  auth.status = 401;
  auth.body = "";
  auth.headers = {{"WWW-Authenticate", "Bearer realm=\"Service\", error=\"invalid_token\""}};
  r = fault(auth);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.body.empty());

  FaultRule truncated;  // a normal answer, cut short
  truncated.transport.truncate_body = 10;
  r = fault(truncated);
  // The rule sets no status, so the real handler answers and only the transport cuts the body. The
  // status stays 200, and the cut shows only when ten bytes of an unclosed JSON object fail to
  // parse.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 10u);
  EXPECT_THROW(r.json(), json::parse_error);

  FaultRule dropped;
  dropped.transport.drop = TransportFault::Drop::before_response;
  // Without a fresh connection, that retry would arrive after the one-use rule was spent and get a
  // normal 200, so the drop would go unseen.
  client->reset_connection();  // libcurl quietly retries once when a reused connection dies unanswered
  r = fault(dropped);
  // Status 0 is how the client reports that no HTTP answer came; the reason is in `error`.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());

  FaultRule mid_body;
  mid_body.transport.drop = TransportFault::Drop::mid_body;
  r = fault(mid_body);
  // Only the error is checked, because the status line may have arrived before the connection
  // broke.
  EXPECT_FALSE(r.error.empty()) << "the body ended before its announced length";

  FaultRule slow;
  slow.transport.delay = std::chrono::milliseconds(300);
  auto begin = std::chrono::steady_clock::now();
  r = fault(slow);
  EXPECT_EQ(r.status, 200);
  // Only a lower bound is tested, so a slow machine cannot fail this. The steady clock keeps a
  // change of the system time from distorting the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
}

// With `after_handling` the real handler runs first and the fault then acts on its answer. The
// client sees a failed request although the folder exists, which is the case a retry has to cope
// with.
TEST_F(ControlTest, FaultAfterHandlingLosesTheAnswerButKeepsTheChange) {
  FaultRule lost;
  lost.method = "POST";
  lost.path = "/2.0/folders";
  lost.after_handling = true;
  lost.transport.drop = TransportFault::Drop::before_response;
  service->add_fault(lost);
  auto r = send("POST", "folders", {{"name", "Lost"}, {"parent", {{"id", "0"}}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(service->find(alice, "Lost").has_value());
  // The rule was good for one request, so this identical POST reaches the real handler and meets a
  // name conflict.
  auto again = send("POST", "folders", {{"name", "Lost"}, {"parent", {{"id", "0"}}}});
  EXPECT_EQ(again.status, 409) << "a retry meets the folder the lost answer made";

  FaultRule prefix;
  // The trailing * also matches across slashes: it covers files/123 as well as files/456/content.
  prefix.path = "/2.0/files/*";
  // -1 means no limit: the rule keeps answering until remove_fault() is called with the id that
  // add_fault() returned.
  prefix.times = -1;
  prefix.status = 500;
  prefix.code = "internal_server_error";
  int id = service->add_fault(prefix);
  EXPECT_EQ(get("files/123").status, 500);
  EXPECT_EQ(get("files/456/content").status, 500);
  service->remove_fault(id);
  // With the rule gone the real handler answers, and it has no file with this id.
  EXPECT_EQ(get("files/123").status, 404);
}

TEST_F(ControlTest, OfflineRefusesConnectionsUntilBackOnline) {
  // Shows that the service answers beforehand, and may leave a kept-alive connection open. Going
  // offline must end that one too, since a request reusing it would otherwise still succeed.
  EXPECT_EQ(get("users/me").status, 200);
  service->go_offline();
  auto refused = get("users/me");
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
  service->go_online();
  EXPECT_EQ(get("users/me").status, 200);
}

TEST_F(ControlTest, KeepAliveReusesOneConnectionAndTheLogHoldsEachRequest) {
  // Empties the log so the indexes below start at 0. The counters are compared as differences
  // instead, so traffic from before this point does not count.
  service->clear_requests();
  auto before = service->counters();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("users/me?fields=id,login").status, 200);
  auto after = service->counters();
  // The difference is 0 if a connection from before is still open and 1 if a new one was needed.
  // More than 1 would mean that the three GETs did not share a connection.
  EXPECT_LE(after.connections - before.connections, 1u);
  EXPECT_LE(after.tls_handshakes - before.tls_handshakes, 1u);
  EXPECT_GE(after.requests - before.requests, 3u);

  auto body = json{{"name", "Logged"}, {"parent", {{"id", "0"}}}};
  send("POST", "folders", body, {{"QuarnSync", R"({"destination_sync_state": "synced"})"}});
  // An entry can be in the log before its status is, so the wait asks for both. Without it the
  // status check on log[3] could read an unfinished entry.
  ASSERT_TRUE(service->wait_for_request(
      [](const LoggedRequest& r) { return r.method == "POST" && r.status.has_value(); }, std::chrono::seconds(5)));
  auto log = service->requests();
  // Three GETs at indexes 0 to 2, then the POST at index 3.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].param("fields"), "id,login");
  EXPECT_EQ(log[3].path, "/2.0/folders");
  EXPECT_EQ(log[3].header("QuarnSync"), R"({"destination_sync_state": "synced"})");
  EXPECT_EQ(log[3].header("Authorization"), "Bearer " + tokens.access_token);
  // The hash covers the bytes as received, so this also shows that send() transmits exactly
  // body.dump().
  EXPECT_EQ(log[3].body_sha1, sha1_hex(body.dump()));
  EXPECT_EQ(log[3].status, 201u);
}

TEST_F(ControlTest, JsonControlApiNeedsTheKey) {
  // The action name is the last path segment and its arguments are a JSON body. base_url() already
  // ends with a slash.
  auto control = [&](const std::string& action, const json& args, const std::string& key) {
    return client->request("POST", service->base_url() + "_control/" + action, args.dump(),
                           {{"X-Quarn-Control-Key", key}, {"Authorization", ""}});
  };
  EXPECT_EQ(control("add_user", {{"login", "eve@example.com"}, {"password", "x"}}, "wrong").status, 403);
  auto added = control("add_user", {{"login", "carol@example.com"}, {"password", "pw"}}, service->control_key());
  ASSERT_EQ(added.status, 200) << added.body;
  auto folder = control("create_folder", {{"as", "alice@example.com"}, {"parent", "0"}, {"name", "Scripted"}},
                        service->control_key());
  // ASSERT rather than EXPECT, because the upload below needs the id from this answer.
  ASSERT_EQ(folder.status, 200) << folder.body;
  auto file = control("upload",
                      {{"as", "alice@example.com"}, {"parent", folder.json()["id"]}, {"name", "s.txt"}, {"content", "s"}},
                      service->control_key());
  ASSERT_EQ(file.status, 200) << file.body;
  // Read back through the ordinary API, which shows that control actions change the same state
  // that clients see.
  EXPECT_EQ(get("files/" + file.json()["id"].get<std::string>() + "?fields=sha1").json()["sha1"], sha1_hex("s"));
  // No `times` is given, so the rule serves one request: the GET that follows.
  auto fault = control("fault", {{"path", "/2.0/users/me"}, {"status", 429}, {"code", "rate_limit_exceeded"}},
                       service->control_key());
  ASSERT_EQ(fault.status, 200) << fault.body;
  EXPECT_EQ(get("users/me").status, 429);
  auto counters = control("counters", json::object(), service->control_key()).json();
  // These minimums hold because the counters request itself travels over an open TLS connection.
  // The peak can never be below the current number.
  EXPECT_GE(counters["tls_handshakes"].get<int>(), 1);
  EXPECT_GE(counters["open_connections"].get<int>(), 1);
  EXPECT_GE(counters["peak_connections"].get<int>(), counters["open_connections"].get<int>());
  EXPECT_TRUE(counters["bad_user_agents"].is_number());

  // The switch changes only the JSON type of the position, number or string. Both types are
  // checked, so the second half also proves that switching off works.
  EXPECT_EQ(control("integer_positions", {{"enabled", true}}, service->control_key()).status, 200);
  EXPECT_TRUE(get("events?stream_position=now&limit=0").json()["next_stream_position"].is_number());
  EXPECT_EQ(control("integer_positions", {{"enabled", false}}, service->control_key()).status, 200);
  EXPECT_TRUE(get("events?stream_position=now&limit=0").json()["next_stream_position"].is_string());
  EXPECT_EQ(control("no_such_action", json::object(), service->control_key()).status, 404);
}

TEST_F(ControlTest, MetricsArriveGzippedAndVersionsAreOffered) {
  // json::array keeps the outer list an array, here with one object in it.
  json batch = json::array({{{"category", "app"}, {"name", "START"}, {"type", "counter"}, {"value", 1}}});
  auto posted = client->request("POST", service->base_url() + "index.php?rm=quarn_gen204_sync_record",
                                gzip(batch.dump()),
                                {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}, {"Authorization", ""}});
  EXPECT_EQ(posted.status, 200);
  auto batches = service->metric_batches();
  ASSERT_EQ(batches.size(), 1u);
  // Compared as parsed JSON, so spacing and member order do not matter.
  EXPECT_EQ(batches[0], batch);

  std::string package = "installer bytes";
  std::string url = service->add_download("quarn-4.1.2.pkg", package);
  // One release for each outcome of the query below: 4.1.2 matches, 4.0.9 is not newer than 4.1.0,
  // and 4.2.0 is for another platform. The checksum is optional.
  service->set_releases({Release{"4.1.2", "linux64", url, sha1_hex(package), json::object()},
                         Release{"4.0.9", "linux64", url, std::nullopt, json::object()},
                         Release{"4.2.0", "win64", url, std::nullopt, json::object()}});
  auto versions = get("apps/me/versions?version_after=4.1.0&platform=linux64").json();
  ASSERT_EQ(versions["entries"].size(), 1u);
  EXPECT_EQ(versions["entries"][0]["version_name"], "4.1.2");
  EXPECT_EQ(versions["entries"][0]["checksum"], sha1_hex(package));
  EXPECT_EQ(client->request("GET", url, "", {{"Authorization", ""}}).body, package);
  // `version_after` is a strict bound: asking after 4.1.2 does not offer 4.1.2 again.
  EXPECT_TRUE(get("apps/me/versions?version_after=4.1.2&platform=linux64").json()["entries"].empty());
}

TEST_F(ControlTest, ControlApiRefusesEveryRequestWithoutTheExactKey) {
  const std::string key = service->control_key();
  // The body is a valid add_user request every time, so a 403 can only come from the key. The last
  // call of the test, with the right key, confirms this.
  auto control = [&](const std::string& action, const HttpsClient::Headers& headers) {
    auto all = headers;
    all.emplace_back("Authorization", "");
    return client->request("POST", service->base_url() + "_control/" + action,
                           json{{"login", "mallory@example.com"}, {"password", "x"}}.dump(), all);
  };
  // The lower-case entry tests that case matters. A key like "aB1" becomes "ab1", but "ab1" would
  // stay the exact key, so it gets an "A" appended to make it wrong.
  const std::vector<HttpsClient::Headers> refused = {
      {},                                                     // no key
      {{"X-Quarn-Control-Key", ""}},                          // an empty one
      {{"X-Quarn-Control-Key", key.substr(0, key.size() - 1)}},  // a prefix
      {{"X-Quarn-Control-Key", key + "x"}},                   // longer
      {{"X-Quarn-Control-Key", ascii_lower(key) == key ? key + "A" : ascii_lower(key)}},
      {{"Authorization", "Bearer " + key}},                   // the key elsewhere
  };
  for (const auto& headers : refused) {
    auto r = control("add_user", headers);
    EXPECT_EQ(r.status, 403) << (headers.empty() ? "no header" : headers[0].second);
    EXPECT_EQ(r.json()["code"], "forbidden");
  }
  // Looks into the state directly, and must stay before the final call, which does create this
  // user.
  EXPECT_FALSE(service->state().accounts().find_user("mallory@example.com").has_value()) << "nothing was done";
  // The key is checked before the action is looked up; with the right key an unknown action gives
  // 404.
  EXPECT_EQ(control("no_such_action", {}).status, 403) << "no action is revealed without the key";
  EXPECT_EQ(control("add_user", {{"X-Quarn-Control-Key", key}}).status, 200);
}

TEST_F(ControlTest, ControlApiShowsLoggedBodiesAndRefusesUnservableFaults) {
  auto control = [&](const std::string& action, const json& args) {
    return client->request("POST", service->base_url() + "_control/" + action, args.dump(),
                           {{"X-Quarn-Control-Key", service->control_key()}, {"Authorization", ""}});
  };
  service->clear_requests();
  json body = {{"name", "Logged body"}, {"parent", {{"id", "0"}}}};
  ASSERT_EQ(send("POST", "folders", body).status, 201);
  auto log = control("requests", json::object());
  ASSERT_EQ(log.status, 200);
  ASSERT_EQ(log.json().size(), 1u) << "control requests stay out of the log";
  auto entry = log.json()[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/2.0/folders");
  EXPECT_EQ(entry["status"], 201);
  EXPECT_EQ(entry["body_sha1"], sha1_hex(body.dump()));
  EXPECT_EQ(entry["body_base64"], base64_encode(body.dump()));

  // Three rules that could not be served: one good for zero requests, a status beyond three
  // digits, and an unknown drop mode.
  for (const json& bad : {json{{"path", "/2.0/users/me"}, {"times", 0}, {"status", 500}},
                          json{{"path", "/2.0/users/me"}, {"status", 1000}},
                          json{{"path", "/2.0/users/me"}, {"drop", "sometimes"}}}) {
    auto r = control("fault", bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_EQ(r.json()["code"], "bad_request");
  }
  EXPECT_EQ(get("users/me").status, 200) << "no refused fault was kept";
}

TEST_F(ControlTest, ScriptedTokenEndpointFaultsAnswerTheOAuthWay) {
  // Sends the same refresh token each time, so the last call can show whether an earlier one had
  // spent it.
  auto token = [&] {
    return client->request("POST", service->base_url() + "oauth2/token",
                           test_support::form_body({{"client_id", kDefaultClientId},
                                                    {"client_secret", kDefaultClientSecret},
                                                    {"grant_type", "refresh_token"},
                                                    {"refresh_token", tokens.refresh_token}}),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", ""}});
  };
  FaultRule busy;
  busy.method = "POST";
  busy.path = "/oauth2/token";
  busy.status = 503;
  busy.headers = {{"Retry-After", "5"}};
  service->add_fault(busy);
  auto r = token();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "5");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The rule has no `code`, yet the JSON body carries an `error` member, the OAuth form, where the
  // /2.0 endpoints use `code`.
  EXPECT_TRUE(r.json().contains("error"));

  FaultRule in_a_200;  // an error member in a successful answer
  // No method is set, and the rule still matches the POST.
  in_a_200.path = "/oauth2/token";
  in_a_200.status = 200;
  in_a_200.code = "unauthorized_device";
  service->add_fault(in_a_200);
  r = token();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["error"], "unauthorized_device");

  // Rules without `after_handling` answer before the handler runs, so both faulted calls left the
  // token untouched.
  EXPECT_EQ(token().status, 200) << "the refresh token was never used by the faulted requests";
}

TEST_F(ControlTest, MetricsBatchesAreKeptWhenTheAnswerIsScriptedAndBadBodiesRefused) {
  const std::string url = service->base_url() + "index.php?rm=quarn_gen204_sync_record";
  const HttpsClient::Headers headers = {
      {"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}, {"Authorization", ""}};
  FaultRule accepted;
  accepted.path = "/index.php";
  // The handler stores the batch first and the scripted 202 then replaces its answer, so the batch
  // count below is 1.
  accepted.after_handling = true;
  accepted.status = 202;
  accepted.body = "";
  service->add_fault(accepted);
  json batch = json::array({{{"category", "app"}, {"name", "caf\u00e9"}, {"type", "timer"}, {"value", 2.5}}});
  EXPECT_EQ(client->request("POST", url, gzip(batch.dump(-1, ' ', true)), headers).status, 202);
  ASSERT_EQ(service->metric_batches().size(), 1u);
  EXPECT_EQ(service->metric_batches()[0], batch);

  // The scripted rule is spent, so these reach the real handler. Broken gzip and JSON that is no
  // array give 400, an unknown `rm` gives 404, and none of them adds a batch.
  EXPECT_EQ(client->request("POST", url, "not gzip at all", headers).status, 400);
  EXPECT_EQ(client->request("POST", url, gzip("{\"not\": \"an array\"}"), headers).status, 400);
  EXPECT_EQ(client->request("POST", service->base_url() + "index.php?rm=other", gzip("[]"), headers).status, 404);
  EXPECT_EQ(service->metric_batches().size(), 1u);
}

TEST_F(ControlTest, AMetricsBodyThatInflatesPastTheCapIsRefused) {
  auto options = quick_options();
  options.max_metrics_body = 1 << 20;
  // The cap is fixed when the service starts, so a new one is needed. The URL is read after the
  // restart because the new service may listen at another address.
  service.reset();
  start_service(options);
  const std::string url = service->base_url() + "index.php?rm=quarn_gen204_sync_record";
  const HttpsClient::Headers headers = {{"Content-Encoding", "gzip"}, {"Authorization", ""}};
  // A few KiB that inflate to 64 MiB of white space inside an array.
  const std::string bomb = gzip("[" + std::string(64u << 20, ' ') + "]");
  // The compressed body is below the cap of 1,048,576 bytes, so the 413 must come from the
  // inflated size.
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(client->request("POST", url, bomb, headers).status, 413);
  // 1,048,574 spaces and two brackets make exactly 1,048,576 bytes, so the cap itself is still
  // allowed. The content is an empty array, which counts as a batch.
  EXPECT_EQ(client->request("POST", url, gzip("[" + std::string((1 << 20) - 2, ' ') + "]"), headers).status, 200)
      << "a batch of just the cap is taken";
  EXPECT_EQ(service->metric_batches().size(), 1u);
}

TEST_F(ControlTest, OfflineLastsMoreThanNothingAndAtMostADay) {
  auto control = [&](const json& args) {
    return client->request("POST", service->base_url() + "_control/offline", args.dump(),
                           {{"X-Quarn-Control-Key", service->control_key()}});
  };
  // A day is 86400 seconds. 86400.5 shows that the value is not rounded down before the check, and
  // 1e300 is far too large for a duration. The last two have the wrong type and no value at all.
  for (const json& args : {json{{"seconds", 0}}, json{{"seconds", -1}}, json{{"seconds", 86400.5}},
                           json{{"seconds", 1e300}}, json{{"seconds", "ten"}}, json::object()}) {
    auto r = control(args);
    EXPECT_EQ(r.status, 400) << args.dump() << ": " << r.body;
  }
  EXPECT_EQ(get("users/me").status, 200) << "none of them went offline";
}

TEST_F(ControlTest, ControlApiShowsTheDevicesThatSignedIn) {
  auto sign_in = [&](const std::string& device_id, const std::string& device_name) {
    return client->request("POST", service->base_url() + "oauth2/token",
                           test_support::form_body({{"client_id", kDefaultClientId},
                                                    {"client_secret", kDefaultClientSecret},
                                                    {"grant_type", "password"},
                                                    {"username", "alice@example.com"},
                                                    {"password", "alice-pw"},
                                                    {"quarn_device_id", device_id},
                                                    {"quarn_device_name", device_name}}),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", ""}});
  };
  // The id "0" stands for no device, so this sign-in succeeds but does not appear in the list
  // below.
  ASSERT_EQ(sign_in("0", "NotAvailable").status, 200) << "no device id: nothing to remember";
  ASSERT_EQ(sign_in("d-2", "desk.example.com").status, 200);
  ASSERT_EQ(sign_in("d-1", "laptop").status, 200);
  // Blocked after both sign-ins, so the list holds one blocked and one unblocked device.
  service->state().accounts().block_device(alice, "d-2");
  auto devices = client->request("POST", service->base_url() + "_control/devices",
                                 json{{"login", "alice@example.com"}}.dump(),
                                 {{"X-Quarn-Control-Key", service->control_key()}, {"Authorization", ""}});
  ASSERT_EQ(devices.status, 200) << devices.body;
  // Array order counts in this comparison: d-1 comes first although d-2 signed in earlier.
  EXPECT_EQ(devices.json(), json::parse(R"([
      {"device_id": "d-1", "device_name": "laptop", "blocked": false},
      {"device_id": "d-2", "device_name": "desk.example.com", "blocked": true}])"));
}

}  // namespace
}  // namespace quarn::local_service::testing
