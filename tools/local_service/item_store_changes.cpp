// Changes to the item tree: each checks permissions, locks, If-Match, sync-state preconditions,
// names and limits, bumps the item's sequence id, and appends the event every user who can see the
// item will read (with the same sequence id the answer carries).
#include <algorithm>

#include "local_service/item_store.h"
#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// "owner" is absent, so neither collaborate nor set_collaboration_role can grant it. The combined
// roles are single strings with a space inside, and a role must match one of these spellings
// exactly.
const std::set<std::string> kCollaborationRoles = {"co-owner", "editor", "viewer", "previewer", "uploader",
                                                   "previewer uploader", "viewer uploader"};

// Gives no parent when the member is missing, is null, is not an object or has no id; the update
// methods then stay with the parent the actor sees. An id may come as text or as an integer, and
// anything else, such as 1.5 or true, is answered with 400.
std::optional<Id> parent_from_body(const json& body) {
  if (!body.contains("parent") || !body["parent"].is_object() || !body["parent"].contains("id")) return std::nullopt;
  const json& id = body["parent"]["id"];
  if (id.is_string()) return parse_id(id.get<std::string>());
  if (id.is_number_integer()) return id.get<Id>();
  throw ApiError(400, "bad_request", "parent.id must be a text");
}

// A missing name means "keep the current one", while a name of another type, null included, is
// refused with 400 rather than ignored.
std::optional<std::string> name_from_body(const json& body) {
  if (!body.contains("name")) return std::nullopt;
  if (!body["name"].is_string()) throw ApiError(400, "bad_request", "name must be a text");
  return body["name"].get<std::string>();
}

// Times of the upload metadata, kept in the service's own form; unreadable ones are left out.
std::optional<std::string> normalized_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_iso8601(*text);
  if (!parsed) return std::nullopt;
  return iso8601_utc(*parsed);
}

// Reduces an entity tag to its bare value: W/"7" loses its prefix, then its quotes, and becomes 7,
// while a bare 7 comes back unchanged. The size check on the second step keeps a lone quote
// character from being taken as both the opening and the closing one.
std::string unquote(std::string text) {
  if (text.size() >= 2 && text.substr(0, 2) == "W/") text = text.substr(2);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

// ---- checks

void ItemStore::check_name(const std::string& name) {
  // The limit counts bytes, not characters: 255 bytes pass and 256 do not, so a UTF-8 name with
  // accented letters reaches it with fewer characters.
  if (name.size() > 255) throw ApiError(400, "item_name_too_long", "Item name too long");
  // The empty test has to stay ahead of name.back(), which is undefined on an empty string; the
  // short-circuit of || keeps it from being reached.
  bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
             name.find('\\') != std::string::npos || name.back() == ' ';
  // The unsigned type matters: where plain char is signed, the bytes of a UTF-8 letter (0x80 and
  // up) would be negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7F;
  if (bad) throw ApiError(400, "item_name_invalid", "Item name invalid");
}

// Names clash when they are equal after ASCII lower-casing, so "Report.txt" blocks "REPORT.TXT",
// while names that differ in the case of a non-ASCII letter do not clash. `except` is the item
// being renamed, moved or restored; without it, changing "a.txt" to "A.txt" would conflict with
// the item itself.
void ItemStore::check_name_free(Id user, Id parent, const std::string& name, std::optional<Id> except) {
  std::string folded = ascii_lower(name);
  const std::vector<ItemRow> siblings = live_children_named(user, parent, folded);
  for (const auto& s : siblings) {
    if (except && s.id == *except) continue;
    if (ascii_lower(s.name) != folded) continue;
    // The 409 answer describes the item in the way, so the client can go on with it directly. The
    // etag is the sequence id as text, which is a value check_if_match accepts later.
    json conflict = {{"type", s.type},
                     {"id", id_text(s.id)},
                     {"sequence_id", std::to_string(s.sequence_id)},
                     {"etag", std::to_string(s.sequence_id)},
                     {"name", s.name}};
    if (s.is_file()) conflict["sha1"] = s.sha1.value_or("");
    throw ApiError(409, "item_name_in_use", "Item with the same name already exists",
                   json{{"conflicts", json::array({conflict})}});
  }
}

// Walks from `candidate` up through the stored parents, and counts `root` as part of its own
// subtree. With 9 inside 7 inside 5, asking for 9 under 5 visits 9, 7, 5 and answers true.
// Reaching the user's root or a missing row answers false, and the step limit ends the walk should
// the parents ever form a loop.
bool ItemStore::is_in_subtree(Id candidate, Id root) {
  Id current = candidate;
  for (int depth = 0; depth < 10000 && current != kRootId; ++depth) {
    if (current == root) return true;
    auto parent = db_->scalar_int("SELECT parent_id FROM items WHERE id = ?", current);
    if (!parent) return false;
    current = *parent;
  }
  return false;
}

// No If-Match means no condition. For an item at sequence id 7 the values 7, "7", W/"7" and *
// pass, and "6" gives 412. A file also accepts the SHA-1 of its current content in either letter
// case; the given value is lowered before the comparison, which relies on the stored hash being
// lower-case.
void ItemStore::check_if_match(const ItemRow& item, const std::optional<std::string>& if_match) {
  if (!if_match) return;
  std::string value = unquote(*if_match);
  if (value == "*" || value == std::to_string(item.sequence_id)) return;
  if (item.is_file() && item.sha1 && ascii_lower(value) == *item.sha1) return;
  throw ApiError(412, "precondition_failed", "The resource has been modified. Please retrieve the resource again "
                                             "and retry");
}

// Two different accounts are consulted: the size limit of one file comes from the actor's row, the
// space from the owner's. A user without a row gets the defaults from the options.
void ItemStore::check_upload_limits(Id actor, Id owner, std::int64_t size, std::int64_t replaced_size) {
  auto& a = db_->query("SELECT max_upload_size FROM users WHERE id = ?", actor);
  std::int64_t max_upload = a.step() ? a.int64(0) : options_.default_max_upload_size;
  if (size > max_upload) throw ApiError(403, "file_size_limit_exceeded", "File size exceeds the folder owner's file size limit");
  auto& o = db_->query("SELECT space_amount FROM users WHERE id = ?", owner);
  std::int64_t space = o.step() ? o.int64(0) : options_.default_space_amount;
  std::int64_t used = db_->scalar_int("SELECT used FROM owner_space WHERE owner_id = ?", owner).value_or(0);
  // The replaced version's size is given back before the new one is counted. With a space of 100,
  // 90 used and a file of 30 being replaced, 40 bytes fit exactly (90 - 30 + 40 = 100) and 41 are
  // refused.
  if (used - replaced_size + size > space) {
    throw ApiError(403, "storage_limit_exceeded", "Account storage limit reached");
  }
}

// ---- events of item changes

ItemStore::Audience ItemStore::snapshot(const ItemRow& item) {
  Audience out;
  // A user who is missing from the map had no access at all, while false means access outside the
  // synced view. Callers take the snapshot before they change any row, because the same questions
  // asked afterwards describe the new state.
  for (Id user : audience(item)) out[user] = in_sync_view(user, item);
  return out;
}

void ItemStore::emit_item_event(const std::string& event_type, Id actor, const ItemRow& item,
                                   const Audience& before) {
  // Joins those who can see the item now with those who could before, so a user who loses the item
  // through a move is still told about it.
  std::set<Id> users = audience(item);
  for (const auto& [user, visible] : before) users.insert(user);
  for (Id user : users) {
    auto it = before.find(user);
    bool visible_before = it != before.end() && it->second;
    bool visible_after = in_sync_view(user, item);
    json source = render_item(user, item, std::nullopt);
    if (!access(user, item).accessible) {
      // Moved out of this user's view: no parent, and gone from the synced view.
      source.erase("parent");
      source.erase("path_collection");
    }
    // Tells the reader where the item stands after the change, whereas the flag given to
    // append_event covers before and after together. An item moved from a synced folder to an
    // unsynced one is thus still announced in the synced stream, with "synced" false.
    source["synced"] = visible_after;
    events_.append_event(user, visible_before || visible_after, event_envelope(event_type, actor, std::move(source)));
  }
}

// ---- folders

json ItemStore::create_folder(Id actor, Id parent, const std::string& name,
                                 const std::optional<std::string>& sync_state, const SyncPreconditions& pre,
                                 const FieldSet& fields) {
  // The new row, the actor's sync state and the events belong to one transaction. The commit comes
  // last, after the answer is rendered, so the answer and the events describe the same row.
  StateTransaction tx(*this);
  ItemRow p = writable_folder(actor, parent, false);
  check_name(name);
  check_preconditions(actor, pre, std::nullopt, std::nullopt, parent);
  check_name_free(actor, parent, name, std::nullopt);
  if (sync_state && *sync_state != "synced" && *sync_state != "not_synced") {
    throw ApiError(400, "invalid_request_parameters", "sync_state must be synced or not_synced");
  }
  ItemRow f;
  f.id = next_id();
  f.type = "folder";
  f.name = name;
  f.parent_id = parent;
  // Ownership follows the place, not the creator: in the root the folder belongs to the actor,
  // elsewhere to the owner of the parent. An editor who creates a folder inside someone else's
  // therefore appears in created_by but not as its owner.
  f.owner_id = parent == kRootId ? actor : p.owner_id;
  f.created_at = f.modified_at = now_iso8601();
  f.created_by = f.modified_by = actor;
  save_item(f);
  // The state is stored for the actor alone and has to be in place before the event below, which
  // asks whether the folder is in each reader's synced view. Without the member no row is written.
  if (sync_state) {
    db_->run("INSERT OR REPLACE INTO folder_sync(user_id, folder_id, state) VALUES(?, ?, ?)", actor, f.id, *sync_state);
  }
  // The empty map says that nobody saw the folder before, so whether it enters a user's synced
  // stream depends on the new state alone.
  emit_item_event("ITEM_CREATE", actor, f, {});
  json out = render_item(actor, f, fields);
  tx.commit();
  return out;
}

namespace {
// Tests for presence, not for a real change: a body that repeats the current name, or has a null
// parent, still passes through the permission, lock and name checks of a move.
bool body_moves(const json& body) { return body.contains("name") || body.contains("parent"); }
}  // namespace

// Applies the body in a fixed order: name and parent, then sync state, then link and description,
// each part saving the row itself. The first two each raise the sequence id and append their own
// event: renaming and syncing a folder at 4 gives ITEM_RENAME with 5 and ITEM_SYNC with 6, and the
// answer carries 6. A throw in a later part skips the commit for the earlier ones too.
json ItemStore::update_folder(Id actor, Id id, const json& body, const std::optional<std::string>& if_match,
                                 const SyncPreconditions& pre, const FieldSet& fields) {
  StateTransaction tx(*this);
  if (id == kRootId) throw ApiError(403, "access_denied_insufficient_permissions", "The root folder cannot change");
  ItemRow f = readable_item(actor, id);
  if (!f.is_folder()) throw not_found("Not a folder");
  Access a = access(actor, f);
  auto new_parent = parent_from_body(body);
  auto new_name = name_from_body(body);
  // Compared with the parent in the actor's own view, so a client may send back the parent it was
  // shown without causing a move. With a view parent of 20, a body naming 20 moves nothing and one
  // naming 30 does.
  bool parent_changes = new_parent && *new_parent != a.view_parent;
  check_preconditions(actor, pre, f.id, a.view_parent, parent_changes ? new_parent : std::nullopt);

  if (body_moves(body)) {
    if (!can_write(a)) {
      throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
    }
    check_if_match(f, if_match);
    Id target_parent = new_parent.value_or(a.view_parent);
    std::string target_name = new_name.value_or(f.name);
    ItemRow destination = writable_folder(actor, target_parent, false);
    // Putting a folder below itself would cut the whole branch off from the root and leave its
    // parents in a loop. update_file has no such check because nothing can lie below a file.
    if (target_parent != kRootId && (target_parent == f.id || is_in_subtree(target_parent, f.id))) {
      throw ApiError(400, "cyclical_folder_structure", "A folder cannot be moved into itself");
    }
    check_name(target_name);
    check_name_free(actor, target_parent, target_name, f.id);
    // A request that changes neither name nor parent ends here without a new sequence id or an
    // event, so repeating a finished rename is harmless to other clients.
    if (parent_changes || target_name != f.name) {
      // Has to come before the owner and parent are rewritten, or users who lose the folder by the
      // move would be missing from the event's readers.
      Audience before = snapshot(f);
      Id new_owner = target_parent == kRootId ? actor : destination.owner_id;
      // Everything below the folder changes owner with it, which also moves its space to the new
      // owner's account. Trashed descendants are included, as the query does not look at status. A
      // plain rename leaves ownership alone, even when the actor is not the owner.
      if (parent_changes && new_owner != f.owner_id) {
        db_->run(
            "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT i.id FROM items i JOIN sub ON i.parent_id = "
            "sub.id) UPDATE items SET owner_id = ?2 WHERE id IN sub",
            f.id, new_owner);
        // The statement above has already changed the folder's row, but save_item writes from `f`;
        // with the old owner left here it would undo that.
        f.owner_id = new_owner;
      }
      f.parent_id = target_parent;
      f.name = target_name;
      f.sequence_id += 1;
      f.modified_at = now_iso8601();
      f.modified_by = actor;
      save_item(f);
      // One event covers both changes: a body with a new parent and a new name is announced as
      // ITEM_MOVE, and the item in it carries the new name.
      emit_item_event(parent_changes ? "ITEM_MOVE" : "ITEM_RENAME", actor, f, before);
    }
  }
  // Needs read access only, since the state belongs to the actor and changes nothing for other
  // users; a viewer can sync a folder too.
  if (body.contains("sync_state")) {
    if (!body["sync_state"].is_string()) throw ApiError(400, "bad_request", "sync_state must be a text");
    std::string state = body["sync_state"].get<std::string>();
    if (state != "synced" && state != "not_synced") {
      throw ApiError(400, "invalid_request_parameters", "sync_state must be synced or not_synced");
    }
    Audience before = {{actor, in_sync_view(actor, f)}};
    // Clears the actor's own states for everything below the folder, so that the new state holds
    // for the whole branch instead of being overridden deeper down. The recursion starts at the
    // children, and the folder's own row is replaced by the next statement. Other users' states
    // stay.
    db_->run(
        "WITH RECURSIVE sub(id) AS (SELECT id FROM items WHERE parent_id = ?1 UNION ALL SELECT i.id FROM items i "
        "JOIN sub ON i.parent_id = sub.id) DELETE FROM folder_sync WHERE user_id = ?2 AND folder_id IN sub",
        f.id, actor);
    db_->run("INSERT OR REPLACE INTO folder_sync(user_id, folder_id, state) VALUES(?, ?, ?)", actor, f.id, state);
    f.sequence_id += 1;
    save_item(f);
    json source = render_item(actor, f, std::nullopt);
    // Goes to the actor alone. The flag is fixed at true so that ITEM_UNSYNC also reaches the
    // synced stream, though the folder has just left the synced view.
    events_.append_event(actor, true,
                 event_envelope(state == "synced" ? "ITEM_SYNC" : "ITEM_UNSYNC", actor, std::move(source)));
  }
  patch_link_and_description(a, f, body);
  json out = render_item(actor, f, fields);
  tx.commit();
  return out;
}

// Works on the caller's copy of the row, so the answer rendered afterwards shows the new values.
// Neither member raises the sequence id or appends an event.
void ItemStore::patch_link_and_description(const Access& a, ItemRow& f, const json& body) {
  if (body.contains("shared_link")) {
    if (!can_write(a)) {
      throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
    }
    // An object of any content asks for a link. If one exists its token is kept, so links already
    // handed out go on working; a fresh token is used only when there was none.
    f.shared_link = body["shared_link"].is_null() ? std::nullopt
                                                  : std::optional<std::string>(f.shared_link.value_or(random_token(24)));
    save_item(f);
  }
  // A description that is not a text, null included, is passed over without an error.
  if (body.contains("description") && body["description"].is_string()) {
    f.description = body["description"].get<std::string>();
    save_item(f);
  }
}

// Marks the active items below `root` and notes in trash_root whose deletion took them along; the
// caller marks `root` itself. The walk stops at items already trashed, which keep their own mark.
// If folder 5 holds 6 and an earlier trashed 7, deleting 5 marks 6 with 5, and restoring 5 brings
// back 6 but not 7.
void ItemStore::trash_subtree(Id root, const std::string& when) {
  db_->run(
      "WITH RECURSIVE sub(id) AS (SELECT id FROM items WHERE parent_id = ?1 AND status = 'active' UNION ALL SELECT "
      "i.id FROM items i JOIN sub ON i.parent_id = sub.id WHERE i.status = 'active') UPDATE items SET status = "
      "'trashed', trash_root = ?1, trashed_at = ?2 WHERE id IN sub",
      root, when);
}

void ItemStore::delete_folder(Id actor, Id id, bool recursive, const std::optional<std::string>& if_match,
                                 const SyncPreconditions& pre) {
  StateTransaction tx(*this);
  if (id == kRootId) throw ApiError(403, "access_denied_insufficient_permissions", "The root folder cannot go");
  ItemRow f = writable_item(actor, id);
  if (!f.is_folder()) throw not_found("Not a folder");
  check_if_match(f, if_match);
  check_preconditions(actor, pre, f.id, access(actor, f).view_parent, std::nullopt);
  // One row is enough to know that the folder is not empty. Trashed children do not count, so a
  // folder whose contents were all deleted before can go without `recursive`.
  if (!recursive && !query_items("WHERE parent_id = ? AND status = 'active' LIMIT 1", f.id).empty()) {
    throw ApiError(400, "folder_not_empty", "Cannot delete - folder not empty");
  }
  // Taken before trash_subtree and the new status, while the folder still counts as active for its
  // readers.
  Audience before = snapshot(f);
  std::string now = now_iso8601();
  trash_subtree(f.id, now);
  f.status = "trashed";
  f.trashed_at = now;
  f.sequence_id += 1;
  f.modified_by = actor;
  save_item(f);
  // The whole branch is announced by this single event about its top folder. The items below get
  // neither events nor new sequence ids.
  emit_item_event("ITEM_TRASH", actor, f, before);
  tx.commit();
}

// ---- files

json ItemStore::update_file(Id actor, Id id, const json& body, const std::optional<std::string>& if_match,
                               const SyncPreconditions& pre, const FieldSet& fields) {
  StateTransaction tx(*this);
  ItemRow f = readable_item(actor, id);
  if (!f.is_file()) throw not_found("Not a file");
  Access a = access(actor, f);
  auto new_parent = parent_from_body(body);
  auto new_name = name_from_body(body);
  bool parent_changes = new_parent && *new_parent != a.view_parent;
  check_preconditions(actor, pre, std::nullopt, a.view_parent, parent_changes ? new_parent : std::nullopt);

  // Handled ahead of the move, so one request can unlock a file and rename it: by the time the
  // move checks for a lock, `f` no longer has one.
  if (body.contains("lock")) {
    if (!can_write(a)) {
      throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
    }
    if (body["lock"].is_null()) {
      // Unlocking a file that has no lock succeeds quietly, without an event.
      if (f.lock_id) {
        // The lock's holder and the file's owner may take it away directly; for everyone else the
        // decision falls to check_not_locked_against.
        if (f.lock_by && *f.lock_by != actor && f.owner_id != actor) check_not_locked_against(actor, f);
        // Built before the fields are cleared, because the event has to name the lock that goes,
        // with its id, holder and time.
        json source = {{"type", "lock"},
                       {"id", id_text(*f.lock_id)},
                       {"created_by", f.lock_by ? accounts_.mini_user(*f.lock_by) : json(nullptr)},
                       {"created_at", f.lock_at.value_or("")},
                       {"expired_at", nullptr},
                       {"is_download_prevented", f.lock_prevents_download},
                       {"file", {{"type", "file"}, {"id", id_text(f.id)}, {"name", f.name}}}};
        f.lock_id.reset();
        f.lock_by.reset();
        f.lock_at.reset();
        f.lock_prevents_download = false;
        save_item(f);
        for (Id user : audience(f)) {
          events_.append_event(user, in_sync_view(user, f), event_envelope("LOCK_DESTROY", actor, source));
        }
      }
    } else if (body["lock"].is_object()) {
      check_not_locked_against(actor, f);
      // When the file is already locked and the check above lets the actor through, the lock stays
      // as it is: same id, same time, same download flag, and no second event.
      if (!f.lock_id) {
        f.lock_id = next_id();
        f.lock_by = actor;
        f.lock_at = now_iso8601();
        const json& lock = body["lock"];
        // The type is tested before get<bool>(), which throws on other types; a missing flag or
        // one that is not a boolean counts as false.
        f.lock_prevents_download = lock.contains("is_download_prevented") && lock["is_download_prevented"].is_boolean() &&
                                   lock["is_download_prevented"].get<bool>();
        save_item(f);
        json source = lock_json(f);
        source["file"] = {{"type", "file"}, {"id", id_text(f.id)}, {"name", f.name}};
        for (Id user : audience(f)) {
          events_.append_event(user, in_sync_view(user, f), event_envelope("LOCK_CREATE", actor, source));
        }
      }
    } else {
      throw ApiError(400, "bad_request", "lock must be an object or null");
    }
  }
  if (body_moves(body)) {
    if (!can_write(a)) {
      throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
    }
    check_not_locked_against(actor, f);
    check_if_match(f, if_match);
    Id target_parent = new_parent.value_or(a.view_parent);
    std::string target_name = new_name.value_or(f.name);
    ItemRow destination = writable_folder(actor, target_parent, false);
    check_name(target_name);
    check_name_free(actor, target_parent, target_name, f.id);
    if (parent_changes || target_name != f.name) {
      Audience before = snapshot(f);
      // A file has nothing below it, so its own row is all that changes owner, unlike the
      // recursive update for folders.
      if (parent_changes) f.owner_id = target_parent == kRootId ? actor : destination.owner_id;
      f.parent_id = target_parent;
      f.name = target_name;
      f.sequence_id += 1;
      f.modified_at = now_iso8601();
      f.modified_by = actor;
      save_item(f);
      emit_item_event(parent_changes ? "ITEM_MOVE" : "ITEM_RENAME", actor, f, before);
    }
  }
  patch_link_and_description(a, f, body);
  json out = render_item(actor, f, fields);
  tx.commit();
  return out;
}

// trash_root stays unset, as nothing goes along with a file. When the file is restored, the update
// by trash_root finds no rows for it and saving its own row brings it back.
void ItemStore::delete_file(Id actor, Id id, const std::optional<std::string>& if_match,
                               const SyncPreconditions& pre) {
  StateTransaction tx(*this);
  ItemRow f = writable_item(actor, id);
  if (!f.is_file()) throw not_found("Not a file");
  check_preconditions(actor, pre, std::nullopt, access(actor, f).view_parent, std::nullopt);
  check_not_locked_against(actor, f);
  check_if_match(f, if_match);
  Audience before = snapshot(f);
  f.status = "trashed";
  f.trashed_at = now_iso8601();
  f.sequence_id += 1;
  f.modified_by = actor;
  save_item(f);
  emit_item_event("ITEM_TRASH", actor, f, before);
  tx.commit();
}

// ---- uploads

void ItemStore::preflight_new_file(Id actor, Id parent, const std::string& name, std::int64_t size,
                                      const SyncPreconditions& pre) {
  // The mutex is enough without a transaction, because a preflight writes nothing. Its answer
  // describes this moment only, which is why the upload repeats the same checks under its own
  // lock.
  std::lock_guard lock(mutex_);
  ItemRow p = writable_folder(actor, parent, true);
  check_name(name);
  check_preconditions(actor, pre, std::nullopt, std::nullopt, parent);
  check_name_free(actor, parent, name, std::nullopt);
  check_upload_limits(actor, parent == kRootId ? actor : p.owner_id, size, 0);
}

// Expects `f` from writable_item, as both callers do, because write access is not tested here. The
// upload limits are left to the callers as well, since the size comes from a different source in
// each.
void ItemStore::check_new_version(Id actor, const ItemRow& f, const std::optional<std::string>& name,
                                  const std::optional<std::string>& if_match, const SyncPreconditions& pre) {
  if (!f.is_file()) throw not_found("Not a file");
  const Access a = access(actor, f);
  check_preconditions(actor, pre, std::nullopt, a.view_parent, std::nullopt);
  check_not_locked_against(actor, f);
  check_if_match(f, if_match);
  // A name equal to the current one is skipped, so clients may send it along with every version.
  // One that differs only in case is checked, but the file does not conflict with itself.
  if (name && *name != f.name) {
    check_name(*name);
    check_name_free(actor, a.view_parent, *name, f.id);
  }
}

void ItemStore::preflight_new_version(Id actor, Id file, const std::optional<std::string>& name, std::int64_t size,
                                         const std::optional<std::string>& if_match, const SyncPreconditions& pre) {
  std::lock_guard lock(mutex_);
  const ItemRow f = writable_item(actor, file);
  check_new_version(actor, f, name, if_match, pre);
  check_upload_limits(actor, f.owner_id, size, f.size);
}

namespace {
// Both uploads call this for their limit check before store_upload follows the content pointer, so
// an upload without content ends here with an exception and not with a null dereference.
std::int64_t size_of(const UploadRequest& upload) {
  if (!upload.content) throw std::invalid_argument("an upload without its content");
  return static_cast<std::int64_t>(upload.content->size());
}
}  // namespace

// Records the content as a new version and returns the item updated to it. The item needs its id
// beforehand, because the version's row refers to it. Saving the item, raising its sequence id and
// appending the event remain with the caller.
ItemRow ItemStore::store_upload(Id actor, ItemRow item, const UploadRequest& upload) {
  const std::string& sha1 = upload.content->sha1();
  // Compared before the content is committed and any row is written, so a damaged transfer leaves
  // the file at its previous version.
  if (upload.content_sha1 && ascii_lower(*upload.content_sha1) != sha1) {
    throw ApiError(400, "bad_digest", "The specified content SHA-1 does not match the uploaded content",
                   json{{"expected_sha1", ascii_lower(*upload.content_sha1)}, {"actual_sha1", sha1}});
  }
  contents_->commit(*upload.content);  // a rename: the bytes were written and hashed before the lock
  Id version = next_id();
  std::string now = now_iso8601();
  db_->run("INSERT INTO versions(id, file_id, sha1, size, created_at, modified_by) VALUES(?, ?, ?, ?, ?, ?)", version,
           item.id, sha1, size_of(upload), now, actor);
  item.sha1 = sha1;
  item.size = size_of(upload);
  item.version_id = version;
  item.modified_at = now;
  item.modified_by = actor;
  auto created = normalized_time(upload.content_created_at);
  auto modified = normalized_time(upload.content_modified_at);
  // The two times fall back differently. A missing creation time keeps the one from the earlier
  // version and becomes the upload time for a new file; a missing modification time becomes the
  // upload time in both cases, since the old one belongs to the replaced content.
  if (created) item.content_created_at = created;
  if (!item.content_created_at) item.content_created_at = now;
  item.content_modified_at = modified ? *modified : now;
  // A flag left out of the upload keeps what the item had before.
  if (upload.is_package) item.is_package = *upload.is_package;
  return item;
}

json ItemStore::upload_new_file(Id actor, Id parent, const std::string& name, const UploadRequest& upload,
                                   const SyncPreconditions& pre) {
  StateTransaction tx(*this);
  ItemRow p = writable_folder(actor, parent, true);
  check_name(name);
  check_preconditions(actor, pre, std::nullopt, std::nullopt, parent);
  check_name_free(actor, parent, name, std::nullopt);
  // Same rule as in create_folder: the space is charged to the owner of the parent, or to the
  // actor in the root.
  Id owner = parent == kRootId ? actor : p.owner_id;
  check_upload_limits(actor, owner, size_of(upload), 0);
  ItemRow f;
  f.id = next_id();
  f.type = "file";
  f.name = name;
  f.parent_id = parent;
  f.owner_id = owner;
  f.created_at = now_iso8601();
  f.created_by = actor;
  f = store_upload(actor, f, upload);
  save_item(f);
  emit_item_event("ITEM_UPLOAD", actor, f, {});
  json out = {{"total_count", 1}, {"entries", json::array({render_item(actor, f, std::nullopt)})}};
  tx.commit();
  return out;
}

json ItemStore::upload_new_version(Id actor, Id file, const std::optional<std::string>& name,
                                      const UploadRequest& upload, const std::optional<std::string>& if_match,
                                      const SyncPreconditions& pre) {
  StateTransaction tx(*this);
  ItemRow f = writable_item(actor, file);
  check_new_version(actor, f, name, if_match, pre);
  if (name) f.name = *name;
  // Has to run before store_upload, which overwrites f.size; afterwards the size of the replaced
  // version would be lost to the calculation.
  check_upload_limits(actor, f.owner_id, size_of(upload), f.size);
  Audience before = snapshot(f);
  f = store_upload(actor, f, upload);
  // Raised once even when the upload also renames the file. No ITEM_RENAME is sent: readers find
  // the new name in the ITEM_UPLOAD event.
  f.sequence_id += 1;
  save_item(f);
  emit_item_event("ITEM_UPLOAD", actor, f, before);
  json out = {{"total_count", 1}, {"entries", json::array({render_item(actor, f, std::nullopt)})}};
  tx.commit();
  return out;
}

// ---- trash

void ItemStore::restore(Id actor, Id id) {
  StateTransaction tx(*this);
  // Queried directly because readable_item and its kin accept active items only, and the one
  // wanted here is in the trash.
  auto rows = query_items("WHERE id = ?", id);
  if (rows.empty() || rows.front().status != "trashed") throw not_found("No such trashed item");
  ItemRow item = rows.front();
  if (!can_write(access(actor, item))) {
    throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
  }
  if (item.parent_id != kRootId) {
    auto parent = query_items("WHERE id = ?", item.parent_id);
    if (parent.empty() || !parent.front().active()) item.parent_id = kRootId;  // its folder is gone: back to the root
  }
  // The root is separate for each user, so an item that lands there is checked against the names
  // in its owner's root, even when a collaborator restores it. A name taken in the meantime gives
  // 409 and the item stays in the trash.
  check_name_free(item.parent_id == kRootId ? item.owner_id : actor, item.parent_id, item.name, item.id);
  Audience before = snapshot(item);
  // Brings back just what was trashed together with this item; anything below it that was deleted
  // on its own before carries no such mark and stays in the trash. The item's own row follows with
  // save_item.
  db_->run("UPDATE items SET status = 'active', trash_root = NULL, trashed_at = NULL WHERE trash_root = ?", item.id);
  item.status = "active";
  item.trash_root.reset();
  item.trashed_at.reset();
  item.sequence_id += 1;
  item.modified_by = actor;
  save_item(item);
  emit_item_event("ITEM_UNDELETE_VIA_TRASH", actor, item, before);
  tx.commit();
}

void ItemStore::purge(Id actor, Id id) {
  StateTransaction tx(*this);
  // The item need not be in the trash first: an active one can be purged directly.
  ItemRow item = load_item(id);
  if (!can_write(access(actor, item))) {
    throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
  }
  Audience before = snapshot(item);
  // Unlike trash_subtree this walks through items of every status, so contents trashed earlier go
  // too. Rows are marked as deleted and not removed from the table.
  db_->run(
      "WITH RECURSIVE sub(id) AS (SELECT id FROM items WHERE parent_id = ?1 UNION ALL SELECT i.id FROM items i JOIN "
      "sub ON i.parent_id = sub.id) UPDATE items SET status = 'deleted' WHERE id IN sub",
      item.id);
  item.status = "deleted";
  item.sequence_id += 1;
  item.modified_by = actor;
  save_item(item);
  // Readers get the same event type as for a move to the trash.
  emit_item_event("ITEM_TRASH", actor, item, before);
  tx.commit();
}

// ---- locks, links, collaborations, sync states (control)

void ItemStore::set_lock(Id actor, Id file, bool locked, bool prevent_download) {
  // Runs through update_file, so the same permission checks and events apply as for a client's
  // request. Unlocking is sent as a null lock. On a file that is already locked,
  // `prevent_download` has no effect, because the existing lock is kept.
  json body = {{"lock", locked ? json{{"type", "lock"}, {"is_download_prevented", prevent_download}} : json(nullptr)}};
  update_file(actor, file, body, std::nullopt, SyncPreconditions{}, FieldSet({"lock"}));
}

// The first lookup serves to choose between the file and the folder update; access is checked in
// the update, under its own transaction. The empty object asks for a link and keeps one that
// exists, so calling this twice gives the same link.
json ItemStore::create_shared_link(Id actor, Id item) {
  std::optional<ItemRow> row = find_item(item);
  if (!row) throw not_found();
  json body = {{"shared_link", json::object()}};
  if (row->is_file()) return update_file(actor, item, body, std::nullopt, {}, FieldSet({"shared_link"}));
  return update_folder(actor, item, body, std::nullopt, {}, FieldSet({"shared_link"}));
}

json ItemStore::event_envelope(const std::string& event_type, Id actor, json source) {
  return EventStore::envelope(event_type, actor ? accounts_.mini_user(actor) : json(nullptr), std::move(source));
}

// Reads the collaboration back from its row, so callers write the row first and it must still
// exist at the call; without it no event is sent.
void ItemStore::emit_collaboration_event(const std::string& event_type, Id actor, Id collaboration,
                                            const Audience& before) {
  auto& s = db_->query(
      "SELECT item_id, accessible_type, accessible_id, role, status, created_at, created_by FROM collaborations WHERE "
      "id = ?",
      collaboration);
  if (!s.step()) return;
  Id item_id = s.int64(0);
  std::string type = s.text(1);
  Id who = s.int64(2);
  std::string role = s.text(3), status = s.text(4), created_at = s.text(5);
  Id created_by = s.int64(6);
  ItemRow item = load_item(item_id);
  json accessible = type == "user" ? accounts_.mini_user(who)
                                   : json{{"type", "group"},
                                          {"id", id_text(who)},
                                          {"name", db_->scalar_text("SELECT name FROM groups WHERE id = ?", who).value_or("")}};
  std::set<Id> users = audience(item);
  for (const auto& [user, visible] : before) users.insert(user);
  // Someone who is invited but has not accepted may not be among those who see the folder, and
  // still has to learn of the invitation.
  if (type == "user") users.insert(who);
  for (Id user : users) {
    json item_json = render_item(user, item, std::nullopt);
    // Readers without access, such as a removed collaborator, get the folder without its place in
    // the tree.
    if (!access(user, item).accessible) {
      item_json.erase("parent");
      item_json.erase("path_collection");
    }
    json source = {{"type", "collaboration"},
                   {"id", id_text(collaboration)},
                   {"created_by", accounts_.mini_user(created_by)},
                   {"created_at", created_at},
                   {"modified_at", now_iso8601()},
                   {"expires_at", nullptr},
                   {"status", status},
                   {"accessible_by", accessible},
                   {"role", role},
                   {"acknowledged_at", created_at},
                   {"item", item_json}};
    // In the synced stream of whoever had or now has the folder in their synced view.
    auto seen = before.find(user);
    bool in_sync = (seen != before.end() && seen->second) || in_sync_view(user, item);
    events_.append_event(user, in_sync, event_envelope(event_type, actor, std::move(source)));
  }
}

// Needs write access to the folder, and returns the new collaboration's id, which the role change
// and the removal ask for.
Id ItemStore::collaborate(Id actor, Id folder, const std::string& accessible_type, Id accessible_id,
                             const std::string& role, const std::string& status) {
  StateTransaction tx(*this);
  if (folder == kRootId) throw ApiError(403, "cannot_collaborate_root_folder", "The root folder cannot be shared");
  ItemRow f = writable_item(actor, folder);
  if (!f.is_folder()) throw ApiError(400, "invalid_collaboration", "Only folders can be shared");
  if (accessible_type != "user" && accessible_type != "group") {
    throw ApiError(400, "invalid_collaboration", "accessible_by.type must be user or group");
  }
  if (!kCollaborationRoles.count(role)) throw ApiError(400, "invalid_collaboration", "Unknown role " + role);
  if (status != "accepted" && status != "pending") {
    throw ApiError(400, "invalid_collaboration", "status must be accepted or pending");
  }
  // Taken before the insert, so that it shows who had the folder without the new collaboration.
  Audience before = snapshot(f);
  Id id = next_id();
  db_->run(
      "INSERT INTO collaborations(id, item_id, accessible_type, accessible_id, role, status, created_by, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      id, folder, accessible_type, accessible_id, role, status, actor, now_iso8601());
  // A pending collaboration is announced as an invitation, an accepted one as an added
  // collaborator.
  emit_collaboration_event(status == "pending" ? "COLLAB_INVITE_COLLABORATOR" : "COLLAB_ADD_COLLABORATOR", actor, id,
                           before);
  tx.commit();
  return id;
}

void ItemStore::set_collaboration_role(Id actor, Id collaboration, const std::string& role) {
  StateTransaction tx(*this);
  if (!kCollaborationRoles.count(role)) throw ApiError(400, "invalid_collaboration", "Unknown role " + role);
  auto item = db_->scalar_int("SELECT item_id FROM collaborations WHERE id = ?", collaboration);
  if (!item) throw not_found("No such collaboration");
  ItemRow f = load_item(*item);
  // Precedes the update because a new role can change what users see; the event then rereads the
  // row and so carries the new role.
  Audience before = snapshot(f);
  db_->run("UPDATE collaborations SET role = ? WHERE id = ?", role, collaboration);
  emit_collaboration_event("COLLAB_ROLE_CHANGE", actor, collaboration, before);
  tx.commit();
}

void ItemStore::remove_collaboration(Id actor, Id collaboration) {
  StateTransaction tx(*this);
  auto& s = db_->query("SELECT item_id, accessible_type, accessible_id FROM collaborations WHERE id = ?", collaboration);
  if (!s.step()) throw not_found("No such collaboration");
  Id item_id = s.int64(0);
  std::string type = s.text(1);
  Id who = s.int64(2);
  ItemRow f = load_item(item_id);
  Access a = access(actor, f);
  // Users may leave a folder by themselves, whatever their role; removing anyone else takes an
  // owner or co-owner. A group's collaboration is nobody's own, so a member cannot remove it on
  // that ground.
  bool own_collaboration = type == "user" && who == actor;
  if (!own_collaboration && !(a.accessible && (a.role == "owner" || a.role == "co-owner"))) {
    throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
  }
  Audience before = snapshot(f);
  // The event is written while the collaboration still exists (it names it), then it goes.
  db_->run("UPDATE collaborations SET status = 'rejected' WHERE id = ?", collaboration);
  // Has to stand between the two statements: the row must still be there to be read, and its
  // status already says "rejected" in the event.
  emit_collaboration_event("COLLAB_REMOVE_COLLABORATOR", actor, collaboration, before);
  db_->run("DELETE FROM collaborations WHERE id = ?", collaboration);
  tx.commit();
}

// Takes "synced" or "not_synced"; "partially_synced", which folder_sync_state can report, is
// refused by update_folder with 400.
void ItemStore::set_sync_state(Id user, Id folder, const std::string& state) {
  update_folder(user, folder, json{{"sync_state", state}}, std::nullopt, SyncPreconditions{}, FieldSet({"sync_state"}));
}

}  // namespace quarn::local_service
