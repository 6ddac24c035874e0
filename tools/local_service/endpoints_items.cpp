// REST endpoints of users, folders, files, collaborations, search and downloads.
#include "local_service/local_service_impl.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// An absent parameter gives the fallback, but one that is present and not a number ends the
// request with 400, so "limit=abc" is never quietly read as the default.
std::int64_t int_param(const Call& call, const char* key, std::int64_t fallback) {
  auto text = call.request.param(key);
  if (!text) return fallback;
  auto value = parse_int(*text);
  if (!value) throw ApiError(400, "bad_request", std::string("Invalid value for ") + key);
  return *value;
}

// Without a field set the object passes through whole. With one, type and id are kept in front and
// a requested name the object lacks becomes null: fields "name,foo" give type, id, name and "foo":
// null. A set that is present but empty leaves just type and id.
nlohmann::json filtered(nlohmann::json full, const FieldSet& fields) {
  if (!fields) return full;
  nlohmann::json out = {{"type", full["type"]}, {"id", full["id"]}};
  for (const auto& name : *fields) out[name] = full.contains(name) ? full[name] : nlohmann::json(nullptr);
  return out;
}

// Hands the shared pointer over to the response instead of reading the content into a string here.
// The download routes of files and of shared links all answer through it.
HttpResponse content_response(std::shared_ptr<const ByteSource> content) {
  return HttpResponse::stream(200, "application/octet-stream", std::move(content));
}

std::string lower(std::string text) { return ascii_lower(text); }

// folders/{id} names folders only and files/{id} files only: the other kind is not found there.
nlohmann::json of_type(nlohmann::json item, const char* type) {
  // The type is read from the finished item, so it has to be there even when the request narrows
  // the fields. An item without it would be answered 404 although it exists.
  if (item.value("type", "") != type) throw ApiError(404, "not_found", std::string("No such ") + type);
  return item;
}

}  // namespace

// One page of the full listing: the first request takes a snapshot, the next pages come from it by
// the marker "<cursor>-<offset>" the previous page named.
HttpResponse LocalService::Impl::listing_page(const Call& call) {
  // Bounds the snapshots held in memory. A client that still pages through a dropped one gets
  // invalid_marker and has to start the listing again.
  constexpr std::size_t kKeptSnapshots = 8;
  const std::optional<std::string> marker = call.request.param("marker");
  std::shared_ptr<const nlohmann::json> snapshot;
  std::string cursor;
  std::size_t offset = 0;
  ListingOptions paging;
  {
    // Guards the paging options and the snapshot map. The shared pointer copied out below keeps
    // the snapshot alive after the lock is released, even if another request drops it from the map
    // meanwhile.
    std::lock_guard lock(mutex);
    paging = listing_options;
    if (marker) {
      // The marker "7-200" splits into cursor "7" and offset 200. A marker without a dash yields
      // no offset and is rejected below.
      const auto dash = marker->find('-');
      const auto parsed_offset = dash == std::string::npos ? std::nullopt : parse_int(marker->substr(dash + 1));
      cursor = dash == std::string::npos ? "" : marker->substr(0, dash);
      const auto found = listing_snapshots.find(cursor);
      // A missing or unreadable offset becomes -1, so one test turns it away together with
      // negative ones.
      const std::int64_t given_offset = parsed_offset.value_or(-1);
      if (given_offset < 0 || found == listing_snapshots.end()) {
        throw ApiError(400, "invalid_marker", "The listing marker is unknown or expired");
      }
      snapshot = found->second;
      offset = static_cast<std::size_t>(given_offset);
    }
  }
  // This is the first page. The listing is built before the mutex is taken, so other requests
  // don't wait on it here; the lock covers the cursor counter and the map. Later changes to the
  // tree don't shift the following pages, as they read this copy.
  if (!snapshot) {
    snapshot = std::make_shared<const nlohmann::json>(state->items().full_listing_json(call.user())["items"]);
    std::lock_guard lock(mutex);
    cursor = std::to_string(next_listing_cursor++);
    listing_snapshots[cursor] = snapshot;
    while (listing_snapshots.size() > kKeptSnapshots) listing_snapshots.erase(listing_snapshots.begin());
  }
  const std::size_t total = snapshot->size();
  // An offset past the end is clamped, not refused: the page is then empty, and begin never
  // exceeds end.
  const std::size_t begin = std::min(offset, total);
  // A page size of 0 puts everything left into one page. With 5 items and a page size of 2 the
  // pages are 0-2, 2-4 and 4-5, the upper bound excluded.
  const std::size_t end = paging.page_size == 0 ? total : std::min(total, begin + paging.page_size);
  nlohmann::json body = {{"items", nlohmann::json::array()}};
  for (std::size_t i = begin; i < end; ++i) body["items"].push_back((*snapshot)[i]);
  // The page number comes from the offset, so no count is kept per client: offset 4 with page size
  // 2 is page 3.
  const std::size_t page_number = paging.page_size == 0 ? 1 : begin / paging.page_size + 1;
  // From the page numbered stop_after_pages on, the answer carries neither next_marker nor
  // complete. With a stop of 2 the first page still names its successor and the second just ends,
  // which a client can tell from a finished listing.
  const bool cut_short = paging.stop_after_pages && static_cast<int>(page_number) >= *paging.stop_after_pages;
  // The next marker holds the offset of the first item not sent, for example "7-4" after items 2
  // and 3 of snapshot 7.
  if (end < total && !cut_short) {
    body["next_marker"] = cursor + "-" + std::to_string(end);
  } else if (!cut_short) {
    body["complete"] = true;
  }
  HttpResponse r = HttpResponse::json(200, body);
  // The folder is fixed to 0 because the items route calls this for the root alone. The request's
  // marker is repeated so that the link names this same page.
  std::string self = base_url() + "2.0/folders/0/items?view=subfolder_sync_forked_tree";
  if (marker) self += "&marker=" + *marker;
  r.set_header("Link", "<" + self + ">; rel=\"self\"");
  return r;
}

// The flag after each path says whether a token is needed. It is true wherever the handler uses
// call.user(), so a route switched to false must not rely on a user. Path placeholders are read by
// position, from 0.
void LocalService::Impl::add_item_routes() {
  // ---- users
  routes.add("GET", "/2.0/users/me", true, [this](Call& call) {
    call.send(HttpResponse::json(200, filtered(state->accounts().user_json(call.user()), call.fields())));
  });
  routes.add("GET", "/2.0/users/me/memberships", true,
             [this](Call& call) { call.send(HttpResponse::json(200, state->accounts().memberships_json(call.user()))); });

  // ---- folders
  routes.add("POST", "/2.0/folders", true, [this](Call& call) {
    auto body = call.json_body();
    // Presence is tested before each access, since operator[] on a mutable JSON object would
    // insert a null for a missing key.
    if (!body.contains("name") || !body["name"].is_string()) throw ApiError(400, "bad_request", "name is required");
    if (!body.contains("parent") || !body["parent"].contains("id")) {
      throw ApiError(400, "bad_request", "parent.id is required");
    }
    const auto& parent = body["parent"]["id"];
    // The parent id is accepted as a string or as a number, "12" or 12.
    Id parent_id = parent.is_string() ? parse_id(parent.get<std::string>()) : parent.get<Id>();
    std::optional<std::string> sync_state;
    // A sync_state that isn't a string is treated as not given, without an error.
    if (body.contains("sync_state") && body["sync_state"].is_string()) sync_state = body["sync_state"].get<std::string>();
    call.send(HttpResponse::json(201, state->items().create_folder(call.user(), parent_id, body["name"].get<std::string>(),
                                                           sync_state, call.preconditions(), call.fields())));
  });
  routes.add("GET", "/2.0/folders/{}", true, [this](Call& call) {
    call.send(HttpResponse::json(200, of_type(state->items().item_json(call.user(), call.param_id(0), call.fields()), "folder")));
  });
  routes.add("GET", "/2.0/folders/{}/items", true, [this](Call& call) {
    Id folder = call.param_id(0);
    // The tree view takes a separate path: it pages by marker and ignores offset, limit and
    // fields.
    if (call.request.param("view").value_or("") == "subfolder_sync_forked_tree") {
      if (folder != kRootId) {
        throw ApiError(400, "invalid_request_parameters", "The synced tree is listed from the root only");
      }
      return call.send(listing_page(call));
    }
    call.send(HttpResponse::json(200, state->items().folder_items_json(call.user(), folder, call.fields(),
                                                               int_param(call, "offset", 0),
                                                               int_param(call, "limit", 100))));
  });
  routes.add("PUT", "/2.0/folders/{}", true, [this](Call& call) {
    call.send(HttpResponse::json(200, state->items().update_folder(call.user(), call.param_id(0), call.json_body(),
                                                           call.if_match(), call.preconditions(), call.fields())));
  });
  routes.add("DELETE", "/2.0/folders/{}", true, [this](Call& call) {
    // Just "true", in any letter case, asks for a recursive delete; "1" or "yes" count as false.
    bool recursive = lower(call.request.param("recursive").value_or("false")) == "true";
    state->items().delete_folder(call.user(), call.param_id(0), recursive, call.if_match(), call.preconditions());
    call.send(HttpResponse::empty(204));
  });
  routes.add("GET", "/2.0/folders/{}/collaborations", true, [this](Call& call) {
    call.send(HttpResponse::json(200, state->items().collaborations_json(call.user(), call.param_id(0))));
  });

  // ---- collaborations
  routes.add("POST", "/2.0/collaborations", true, [this](Call& call) {
    auto body = call.json_body();
    // at() throws on a missing key, and the id must be a string here, unlike the parent id of a
    // new folder.
    Id folder = parse_id(body.at("item").at("id").get<std::string>());
    const auto& who = body.at("accessible_by");
    std::string type = who.value("type", "user");
    Id target = 0;
    // An id takes precedence; the login is looked up when no id is given.
    if (who.contains("id")) {
      target = parse_id(who["id"].get<std::string>());
    } else {
      auto user = state->accounts().find_user(who.at("login").get<std::string>());
      if (!user) throw ApiError(400, "invalid_collaboration", "No user with that login");
      target = user->id;
    }
    // The role is lowercased first, so "Editor" works as "editor", and the collaboration starts as
    // accepted, with no invitation step.
    Id id = state->items().collaborate(call.user(), folder, type, target, lower(body.value("role", "editor")), "accepted");
    auto list = state->items().collaborations_json(call.user(), folder);
    // collaborate returns just the id, so the full entry is picked from the folder's list. Ids in
    // the JSON are strings, hence the conversion before comparing.
    for (const auto& entry : list["entries"]) {
      if (entry["id"] == std::to_string(id)) return call.send(HttpResponse::json(201, entry));
    }
    // Reached when the list doesn't show the new entry; the client still learns its id.
    call.send(HttpResponse::json(201, {{"type", "collaboration"}, {"id", std::to_string(id)}}));
  });
  routes.add("DELETE", "/2.0/collaborations/{}", true, [this](Call& call) {
    state->items().remove_collaboration(call.user(), call.param_id(0));
    call.send(HttpResponse::empty(204));
  });

  // ---- files
  routes.add("GET", "/2.0/files/{}", true, [this](Call& call) {
    call.send(HttpResponse::json(200, of_type(state->items().item_json(call.user(), call.param_id(0), call.fields()), "file")));
  });
  routes.add("PUT", "/2.0/files/{}", true, [this](Call& call) {
    call.send(HttpResponse::json(200, state->items().update_file(call.user(), call.param_id(0), call.json_body(),
                                                         call.if_match(), call.preconditions(), call.fields())));
  });
  routes.add("DELETE", "/2.0/files/{}", true, [this](Call& call) {
    state->items().delete_file(call.user(), call.param_id(0), call.if_match(), call.preconditions());
    call.send(HttpResponse::empty(204));
  });
  routes.add("GET", "/2.0/files/{}/content", true, [this](Call& call) {
    // Stays empty when no version is named, which is distinct from any given id.
    std::optional<Id> version;
    if (auto v = call.request.param("version")) version = parse_id(*v);
    call.send(content_response(state->items().download(call.user(), call.param_id(0), version)));
  });
  // The download_url handed out in file fields.
  routes.add("GET", "/d/{}/{}", true, [this](Call& call) {
    // Here the version is part of the path: /d/12/34 is version 34 of file 12.
    call.send(content_response(state->items().download(call.user(), call.param_id(0), call.param_id(1))));
  });

  // ---- shared links: open to whoever has the link, no token
  routes.add("GET", "/s/{}", false, [this](Call& call) {
    auto item = state->items().shared_item(call.params[0]);
    if (!item) throw ApiError(404, "not_found", "This shared link does not exist or was removed");
    std::string download;
    if (item->is_file()) {
      // The path segment comes from the request and lands inside an attribute, where an unescaped
      // quote would end it.
      download = "<p><a href=\"/shared/static/" + html_escape(call.params[0]) + "\">Download</a></p>";
    }
    call.send(HttpResponse::text(200, "text/html; charset=utf-8",
                                 "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + html_escape(item->name) +
                                     "</title></head><body><h1>" + html_escape(item->name) + "</h1>" + download +
                                     "</body></html>"));
  });
  routes.add("GET", "/shared/static/{}", false, [this](Call& call) {
    auto item = state->items().shared_item(call.params[0]);
    // A link to a folder hears the same 404 as an unknown link.
    if (!item || !item->is_file()) throw ApiError(404, "not_found", "This shared link does not exist or was removed");
    // A lock alone doesn't stop the download; its flag must be set too. The test belongs before
    // content_of, which receives an item id and nothing about the link.
    if (item->lock_id && item->lock_prevents_download) {
      throw ApiError(403, "access_denied_item_locked", "The file is locked against downloads");
    }
    call.send(content_response(state->items().content_of(item->id)));
  });

  // ---- search
  routes.add("GET", "/2.0/search", true, [this](Call& call) {
    std::string types = call.request.param("content_types").value_or("name");
    // A substring test, so "name,file_content" turns the content search on and the default "name"
    // leaves it off.
    bool in_contents = types.find("file_content") != std::string::npos;
    call.send(HttpResponse::json(200, state->items().search_json(call.user(), call.request.param("query").value_or(""),
                                                         in_contents, int_param(call, "offset", 0),
                                                         int_param(call, "limit", 30))));
  });
}

}  // namespace quarn::local_service
