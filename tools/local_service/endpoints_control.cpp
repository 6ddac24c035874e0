// The JSON control API under /_control/<action> for scripts: the same control as the C++ API,
// guarded by the random key of the data folder's "control.key" (header X-Quarn-Control-Key).
// Users are named by login; "as" is the login the change is made as.
#include <functional>
#include <map>

#include "local_service/local_service_impl.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

using nlohmann::json;
using Action = std::function<json(const json&)>;

// Also keeps the milliseconds computed from it small: 86400 * 1000 + 100 = 86400100.
constexpr double kMaxOfflineSeconds = 86400;

// Takes an id as a string or as a number, so the ids that actions return as strings can be passed
// straight back. A missing key throws from at(), which the route answers with 400.
Id id_arg(const json& args, const char* key) {
  const auto& v = args.at(key);
  return v.is_string() ? parse_id(v.get<std::string>()) : v.get<Id>();
}

// "content_base64" wins when both keys are given, and is the way to send bytes that are not valid
// UTF-8. With neither key the content is empty, which is no error.
std::string content_arg(const json& args) {
  if (args.contains("content_base64")) {
    auto decoded = base64_decode(args["content_base64"].get<std::string>());
    if (!decoded) throw ApiError(400, "bad_request", "content_base64 is not Base64");
    return *decoded;
  }
  return args.value("content", "");
}

json request_json(const LoggedRequest& r) {
  // Headers become [name, value] pairs instead of an object, so their order and repeated names
  // survive.
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  // Null and empty differ here: a kept body of no bytes gives "", one that was not kept gives
  // null. The status is null as long as the entry has none.
  return {{"sequence", r.sequence},
          {"connection", r.connection_id},
          {"method", r.method},
          {"path", r.path},
          {"query", r.query_string},
          {"headers", headers},
          {"body_size", r.body_size},
          {"body_sha1", r.body_sha1},
          // The body itself while it is small enough to be kept.
          {"body_base64", r.body_kept ? json(base64_encode(r.body)) : json(nullptr)},
          {"status", r.status ? json(*r.status) : json(nullptr)}};
}

// Turns a mode's name into its value; the table is built on the first call. An unknown name gives
// 400, before the notifier is touched.
NotifierMode mode_of(const std::string& name) {
  static const std::map<std::string, NotifierMode> modes = {{"normal", NotifierMode::normal},
                                                            {"hold", NotifierMode::hold},
                                                            {"reconnect", NotifierMode::reconnect},
                                                            {"out_of_date", NotifierMode::out_of_date},
                                                            {"never_answer", NotifierMode::never_answer}};
  auto it = modes.find(name);
  if (it == modes.end()) throw ApiError(400, "bad_request", "Unknown notifier mode " + name);
  return it->second;
}

}  // namespace

// Builds a table from action name to function and moves it into a single route. An action gets the
// parsed JSON arguments and returns the JSON to answer with; failures leave it as exceptions.
// Actions that touch fields of Impl such as metrics or downloads take the mutex themselves, as the
// route calls them without it. To add an action, add an entry to the table.
void LocalService::Impl::add_control_routes() {
  // Resolves the login under `key` to a user id. An unknown login gives 404, a missing key or one
  // that is no string gives 400 through the route's catch.
  auto user = [this](const json& args, const char* key) {
    auto u = state->accounts().find_user(args.at(key).get<std::string>());
    if (!u) throw ApiError(404, "not_found", "No such user " + args.at(key).get<std::string>());
    return u->id;
  };
  auto ok = json{{"ok", true}};
  auto* self = this;
  std::map<std::string, Action> actions = {
      {"add_user",
       [=, this](const json& a) {
         // Ids go out as strings, because many JSON readers keep numbers as doubles and would
         // round large 64-bit ones.
         return json{{"id", std::to_string(state->accounts().add_user(a.at("login"), a.at("password"), a.value("name", "")))}};
       }},
      {"issue_tokens",
       [=, this](const json& a) {
         auto g = state->accounts().grant_for_user(user(a, "login"), a.value("client_id", std::string(kDefaultClientId)));
         return json{{"access_token", g.access_token}, {"refresh_token", g.refresh_token}};
       }},
      {"expire_tokens", [=, this](const json& a) { state->accounts().expire_access_tokens_of(user(a, "login")); return ok; }},
      {"expire_token", [=, this](const json& a) { state->accounts().expire_access_token(a.at("token")); return ok; }},
      {"device_pinning",
       [=, this](const json& a) {
         state->accounts().set_device_pinning(user(a, "login"), a.value("enabled", true), a.value("max_devices", 0));
         return ok;
       }},
      {"block_device", [=, this](const json& a) { state->accounts().block_device(user(a, "login"), a.at("device_id")); return ok; }},
      {"devices", [=, this](const json& a) { return state->accounts().devices_json(user(a, "login")); }},
      {"user_limits",
       [=, this](const json& a) {
         // A limit that is left out is passed on as nullopt, not as 0, so the two stay distinct
         // for set_user_limits.
         std::optional<std::int64_t> space, upload;
         if (a.contains("space_amount")) space = a["space_amount"].get<std::int64_t>();
         if (a.contains("max_upload_size")) upload = a["max_upload_size"].get<std::int64_t>();
         state->accounts().set_user_limits(user(a, "login"), space, upload);
         return ok;
       }},
      {"auto_approve",
       [=, this](const json& a) {
         // A call without "login" stores the empty string, replacing an earlier login.
         std::lock_guard lock(self->mutex);
         self->auto_approve_login = a.value("login", "");
         return ok;
       }},
      {"authorize_error",
       [=, this](const json& a) {
         // Code and description change under one lock, so a reader holding it cannot see the new
         // code with the old description. A call with no arguments sets both to empty.
         std::lock_guard lock(self->mutex);
         self->authorize_error = a.value("code", "");
         self->authorize_error_description = a.value("description", "");
         return ok;
       }},
      {"create_folder",
       [=, this](const json& a) {
         return state->items().create_folder(user(a, "as"), id_arg(a, "parent"), a.at("name"), std::nullopt, {}, std::nullopt);
       }},
      {"upload",
       [=, this](const json& a) {
         UploadRequest upload_request;
         // stage() with a whole text returns a content that is already finished, so its digest and
         // size are known before the upload call gets it.
         upload_request.content = state->contents().stage(content_arg(a));
         // The upload answers with a list in "entries"; the action returns just its first element.
         return state->items().upload_new_file(user(a, "as"), id_arg(a, "parent"), a.at("name"), upload_request, {})["entries"][0];
       }},
      {"upload_version",
       [=, this](const json& a) {
         UploadRequest upload_request;
         upload_request.content = state->contents().stage(content_arg(a));
         return state->items().upload_new_version(user(a, "as"), id_arg(a, "file"), std::nullopt, upload_request, std::nullopt,
                                          {})["entries"][0];
       }},
      {"rename",
       [=, this](const json& a) {
         Id item = id_arg(a, "item");
         json body = {{"name", a.at("name")}};
         // Folders and files have separate update calls, so the item's kind is looked up first. An
         // unknown id ends here with 404.
         auto row = state->items().find_item(item);
         if (!row) throw ApiError(404, "not_found", "Not Found");
         return row->is_folder() ? state->items().update_folder(user(a, "as"), item, body, std::nullopt, {}, std::nullopt)
                                 : state->items().update_file(user(a, "as"), item, body, std::nullopt, {}, std::nullopt);
       }},
      {"move",
       [=, this](const json& a) {
         Id item = id_arg(a, "item");
         // A move is the same update as a rename, with another body. The parent id is brought to
         // string form whichever way it came: 12 and "12" both give {"parent": {"id": "12"}}.
         json body = {{"parent", {{"id", std::to_string(id_arg(a, "parent"))}}}};
         auto row = state->items().find_item(item);
         if (!row) throw ApiError(404, "not_found", "Not Found");
         return row->is_folder() ? state->items().update_folder(user(a, "as"), item, body, std::nullopt, {}, std::nullopt)
                                 : state->items().update_file(user(a, "as"), item, body, std::nullopt, {}, std::nullopt);
       }},
      {"trash",
       [=, this](const json& a) {
         Id item = id_arg(a, "item");
         // As with rename, the kind decides between two calls, so scripts can trash an item
         // without knowing which it is.
         auto row = state->items().find_item(item);
         if (!row) throw ApiError(404, "not_found", "Not Found");
         if (row->is_folder()) state->items().delete_folder(user(a, "as"), item, true, std::nullopt, {});
         else state->items().delete_file(user(a, "as"), item, std::nullopt, {});
         return ok;
       }},
      {"restore", [=, this](const json& a) { state->items().restore(user(a, "as"), id_arg(a, "item")); return ok; }},
      {"purge", [=, this](const json& a) { state->items().purge(user(a, "as"), id_arg(a, "item")); return ok; }},
      {"lock",
       [=, this](const json& a) {
         state->items().set_lock(user(a, "as"), id_arg(a, "file"), true, a.value("prevent_download", false));
         return ok;
       }},
      {"unlock", [=, this](const json& a) { state->items().set_lock(user(a, "as"), id_arg(a, "file"), false); return ok; }},
      {"share", [=, this](const json& a) { return state->items().create_shared_link(user(a, "as"), id_arg(a, "item")); }},
      {"collaborate",
       [=, this](const json& a) {
         // A "group" that is missing or null means a user collaboration, and then "user" has to
         // hold a login. With {"group": "7"} the type is "group" and the id 7; a "user" given as
         // well is ignored.
         std::string type = a.value("group", json()).is_null() ? "user" : "group";
         Id who = type == "user" ? user(a, "user") : id_arg(a, "group");
         return json{{"id", std::to_string(state->items().collaborate(user(a, "as"), id_arg(a, "folder"), type, who,
                                                              a.value("role", "editor"), a.value("status", "accepted")))}};
       }},
      {"collaboration_role",
       [=, this](const json& a) {
         state->items().set_collaboration_role(user(a, "as"), id_arg(a, "id"), a.at("role"));
         return ok;
       }},
      {"remove_collaboration",
       [=, this](const json& a) {
         state->items().remove_collaboration(user(a, "as"), id_arg(a, "id"));
         return ok;
       }},
      {"sync_state",
       [=, this](const json& a) {
         state->items().set_sync_state(user(a, "as"), id_arg(a, "folder"), a.at("state"));
         return ok;
       }},
      {"add_group", [=, this](const json& a) { return json{{"id", std::to_string(state->accounts().add_group(a.at("name")))}}; }},
      {"add_group_member",
       [=, this](const json& a) {
         return json{{"id", std::to_string(state->accounts().add_group_member(id_arg(a, "group"), user(a, "login")))}};
       }},
      {"remove_group_member", [=, this](const json& a) { state->accounts().remove_group_member(id_arg(a, "id")); return ok; }},
      {"item",
       [=, this](const json& a) {
         FieldSet fields;
         // Expects an array of names; repeated ones collapse in the set. Without the key the set
         // stays empty.
         if (a.contains("fields")) fields = a["fields"].get<std::set<std::string>>();
         return state->items().item_json(user(a, "as"), id_arg(a, "id"), fields);
       }},
      {"find",
       [=, this](const json& a) {
         auto id = state->items().find_path(user(a, "as"), a.at("path"));
         // A path that is not found answers 200 with a null id, not 404, so a script can poll for
         // an item to appear.
         return json{{"id", id ? json(std::to_string(*id)) : json(nullptr)}};
       }},
      {"content",
       [=, this](const json& a) {
         // Base64, since file contents may hold bytes that a JSON string cannot. The whole content
         // is read into memory for this.
         return json{{"content_base64", base64_encode(read_all(*state->items().content_of(id_arg(a, "file"))))}};
       }},
      {"control_entry",
       [=, this](const json& a) {
         // Without arguments beyond "login" the entry starts now and has a window of 3600.
         state->events().append_control_entry(user(a, "login"), a.value("start_time", now_iso8601()), a.value("window", 3600));
         return ok;
       }},
      {"append_entry",
       [=, this](const json& a) {
         state->events().append_raw_entry(user(a, "login"), a.value("in_sync", true), a.at("entry"));
         return ok;
       }},
      {"out_of_date",
       [=, this](const json&) {
         state->events().declare_out_of_date();
         // Comes after the declaration, so that the recheck already meets the new state.
         self->notifier->recheck();
         return ok;
       }},
      {"stream_end", [=, this](const json&) { return json{{"position", std::to_string(state->events().stream_end())}}; }},
      {"integer_positions",
       [=, this](const json& a) {
         state->events().set_integer_stream_positions(a.value("enabled", true));
         return ok;
       }},
      {"notifier",
       [=, this](const json& a) {
         // Both settings are optional. A call with neither changes nothing and just reports the
         // waiting count, which is read after any change made here.
         if (a.contains("mode")) self->notifier->set_mode(mode_of(a["mode"]));
         if (a.contains("reconnect_after_ms")) {
           self->notifier->set_reconnect_after(std::chrono::milliseconds(a["reconnect_after_ms"].get<std::int64_t>()));
         }
         return json{{"waiting", self->notifier->waiting()}};
       }},
      {"fault", [=, this](const json& a) { return json{{"id", self->faults.add(FaultRule::from_json(a))}}; }},
      {"remove_fault", [=, this](const json& a) { self->faults.remove(a.at("id").get<int>()); return ok; }},
      {"clear_faults", [=, this](const json&) { self->faults.clear(); return ok; }},
      {"listing_options",
       [=, this](const json& a) {
         // Starts from fresh options, so a call replaces the earlier ones as a whole:
         // {"page_size": 2} also drops a stop_after_pages set before. An explicit null there
         // counts as left out.
         ListingOptions listing;
         listing.page_size = a.value("page_size", std::size_t{0});
         if (a.contains("stop_after_pages") && !a["stop_after_pages"].is_null()) {
           listing.stop_after_pages = a["stop_after_pages"].get<int>();
         }
         // Taken once the arguments are read; a bad value throws earlier and leaves the current
         // options alone.
         std::lock_guard lock(self->mutex);
         self->listing_options = listing;
         return ok;
       }},
      {"held_answers", [=, this](const json&) { return json{{"held", self->faults.held()}}; }},
      {"release_held", [=, this](const json&) { return json{{"released", self->faults.release_held()}}; }},
      {"offline",
       [=, this](const json& a) {
         // The answer leaves first; the listener closes a moment later and re-opens after "seconds".
         auto seconds = a.value("seconds", 0.0);
         // A missing "seconds" counts as 0.0 and is refused here as well.
         if (!(seconds > 0)) throw ApiError(400, "bad_request", "offline needs seconds > 0 (nothing could end it)");
         // Checked before the cast below, because converting a double too large for int64 is
         // undefined.
         if (seconds > kMaxOfflineSeconds) throw ApiError(400, "bad_request", "offline lasts at most a day (86400 seconds)");
         self->server->schedule(std::chrono::milliseconds(100), [self] { self->server->set_offline(true); });
         // Both times count from now, so the listener is closed for exactly the asked span: with
         // seconds = 2.5 it closes at 100 ms and opens again at 2600 ms.
         self->server->schedule(std::chrono::milliseconds(100 + static_cast<std::int64_t>(seconds * 1000)),
                                [self] { self->server->set_offline(false); });
         return json{{"offline_in_ms", 100}};
       }},
      {"requests",
       [=, this](const json&) {
         json list = json::array();
         for (const auto& r : self->log.entries()) list.push_back(request_json(r));
         return list;
       }},
      {"clear_requests", [=, this](const json&) { self->log.clear(); return ok; }},
      {"counters",
       [=, this](const json&) {
         // Taken once, so that the server's figures below come from a single call. bad_user_agents
         // is kept apart from them and loaded on its own.
         auto c = self->server->counters();
         return json{{"connections", c.connections},
                     {"tls_handshakes", c.tls_handshakes},
                     {"requests", c.requests},
                     {"open_connections", c.open_connections},
                     {"peak_connections", c.peak_connections},
                     {"bad_user_agents", self->bad_user_agents.load()},
                     {"refused_connections", c.refused_connections},
                     {"evicted_connections", c.evicted_connections},
                     {"timed_out_connections", c.timed_out_connections},
                     {"accept_pauses", c.accept_pauses}};
       }},
      {"metrics",
       [=, this](const json&) {
         // The lock is held while the batches are copied into the answer, as the collector route
         // may append at the same time.
         std::lock_guard lock(self->mutex);
         return json(self->metrics);
       }},
      {"releases",
       [=, this](const json& a) {
         // The new list is built in full before set_releases() replaces the old one, so an entry
         // with a missing key gives 400 and changes nothing. Version name, platform and URL are
         // required. A checksum that is null or otherwise no string is treated as absent.
         std::vector<Release> releases;
         for (const auto& r : a.at("releases")) {
           Release release;
           release.version_name = r.at("version_name");
           release.platform = r.at("platform");
           release.download_url = r.at("download_url");
           if (r.contains("checksum") && r["checksum"].is_string()) release.checksum = r["checksum"].get<std::string>();
           if (r.contains("custom_metadata")) release.custom_metadata = r["custom_metadata"];
           releases.push_back(std::move(release));
         }
         state->app_data().set_releases(std::move(releases));
         return ok;
       }},
      {"client_settings",
       [=, this](const json& a) {
         // Locks the mutex itself, so the lock below must come after this call. "settings" has to
         // be present, even to remove a block: that is done with an explicit null.
         self->set_client_settings(a.at("client_id"), a.at("settings"));
         std::lock_guard lock(self->mutex);
         return self->stored_application_settings()["settings"];
       }},
      {"download",
       [=, this](const json& a) {
         std::string name = a.at("name");
         {
           std::lock_guard lock(self->mutex);
           // A new pointer replaces an earlier package of the same name; transfers that hold the
           // old one go on with it.
           self->downloads[name] = std::make_shared<const std::string>(content_arg(a));
         }
         // The package is filed under the plain name and only the URL carries the encoded form, so
         // a name with spaces or slashes still makes one path segment.
         return json{{"url", self->base_url() + "_downloads/" + url_encode(name)}};
       }},
  };
  // Used twice: by the body rule, which has only the request's head, and by the handler. A request
  // without the header counts as having the wrong key.
  auto key_is_right = [this](const HttpRequest& request) {
    auto key = request.header("X-Quarn-Control-Key");
    return key && secrets_equal(*key, control_key);
  };
  // Only a request with the key may bring a large body.
  auto body_rule = [this, key_is_right](const HttpRequest& head, BodyPlan& plan) {
    plan.limit = key_is_right(head) ? options.max_control_body : kSmallBody;
  };
  routes.add(
      "POST", "/_control/{}", false, [key_is_right, actions = std::move(actions)](Call& call) {
    // The body rule merely lowers the size limit, so a small request without the key still gets
    // this far and is refused here. The check precedes the lookup, so action names are not
    // revealed to callers without the key.
    if (!key_is_right(call.request)) throw ApiError(403, "forbidden", "The control key is missing or wrong");
    auto it = actions.find(call.params[0]);
    if (it == actions.end()) throw ApiError(404, "not_found", "Unknown control action " + call.params[0]);
    json args = call.json_body();
    try {
      call.send(HttpResponse::json(200, it->second(args)));
    } catch (const nlohmann::json::exception& e) {
      throw ApiError(400, "bad_request", std::string("Bad arguments: ") + e.what());
    } catch (const std::invalid_argument& e) {
      throw ApiError(400, "bad_request", e.what());
    }
  }, body_rule);
}

}  // namespace quarn::local_service
