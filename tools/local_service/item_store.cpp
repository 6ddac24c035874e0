// The item tree as each user sees it: access through ownership and collaborations, per-user
// folder sync states, the item JSON the client reads, listings, search and downloads.
#include <algorithm>
#include <functional>

#include "local_service/item_store.h"
#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// The column order is a contract with read_item, which reads by position: a column added in the
// middle shifts the later indexes. The text ends in a space so that a WHERE clause can be appended
// directly.
const std::string kItemColumns =
    "SELECT id, type, name, parent_id, owner_id, status, trash_root, sequence_id, created_at, modified_at, "
    "content_created_at, content_modified_at, trashed_at, created_by, modified_by, sha1, size, version_id, "
    "is_package, shared_link, description, lock_id, lock_by, lock_at, lock_prevents_download FROM items ";

// Expects a statement built on kItemColumns that stands on a row. Nullable columns go through the
// opt_ readers, so NULL stays distinct from an empty text or a zero. The two flags are stored as
// integers, and a value other than 0 counts as true.
ItemRow read_item(Statement& s) {
  ItemRow i;
  i.id = s.int64(0);
  i.type = s.text(1);
  i.name = s.text(2);
  i.parent_id = s.int64(3);
  i.owner_id = s.int64(4);
  i.status = s.text(5);
  i.trash_root = s.opt_int64(6);
  i.sequence_id = s.int64(7);
  i.created_at = s.text(8);
  i.modified_at = s.text(9);
  i.content_created_at = s.opt_text(10);
  i.content_modified_at = s.opt_text(11);
  i.trashed_at = s.opt_text(12);
  i.created_by = s.int64(13);
  i.modified_by = s.int64(14);
  i.sha1 = s.opt_text(15);
  i.size = s.int64(16);
  i.version_id = s.opt_int64(17);
  i.is_package = s.int64(18) != 0;
  i.shared_link = s.opt_text(19);
  i.description = s.text(20);
  i.lock_id = s.opt_int64(21);
  i.lock_by = s.opt_int64(22);
  i.lock_at = s.opt_text(23);
  i.lock_prevents_download = s.int64(24) != 0;
  return i;
}

const std::set<std::string> kRoles = {"co-owner", "editor", "viewer", "previewer", "uploader", "previewer uploader",
                                      "viewer uploader"};

// The members of a folder listing when "fields" is not given.
const std::set<std::string> kMiniFields = {"type", "id", "sequence_id", "etag", "name", "sha1", "file_version"};

// Previewers and uploaders see items but may not take their contents.
bool role_downloads(const std::string& role) {
  // Answers true for whatever is not in this list, the empty role of a user without access
  // included. Callers must therefore establish access first or combine the two. "viewer uploader"
  // may download, "previewer uploader" may not.
  return role != "previewer" && role != "uploader" && role != "previewer uploader";
}

}  // namespace

// `where` becomes part of the SQL text, so it holds fixed clauses with one or two placeholders,
// and the values travel through `a` and `b`. Deleted and trashed rows come back too unless the
// clause excludes them. The rows are copied out, so the result does not depend on the statement
// afterwards.
std::vector<ItemRow> ItemStore::query_items(const std::string& where, Id a, std::optional<Id> b) {
  std::vector<ItemRow> out;
  Statement& s = b ? db_->query(kItemColumns + where, a, *b) : db_->query(kItemColumns + where, a);
  while (s.step()) out.push_back(read_item(s));
  return out;
}

// `folded_name` must already be in ASCII lower case, since only the column side is folded in the
// query. "Report.TXT" is found by "report.txt" but not by "Report.TXT".
std::vector<ItemRow> ItemStore::live_children_named(Id user, Id parent, const std::string& folded_name) {
  // SQLite's lower() folds ASCII letters only, as ascii_lower does.
  std::vector<ItemRow> out;
  // All users' top-level items share parent_id 0, so the root query needs the owner to keep their
  // trees apart. In other folders a name counts whoever owns the item.
  Statement& s =
      parent == kRootId
          ? db_->query(kItemColumns + "WHERE parent_id = 0 AND owner_id = ? AND status = 'active' AND lower(name) = ?",
                       user, folded_name)
          : db_->query(kItemColumns + "WHERE parent_id = ? AND status = 'active' AND lower(name) = ?", parent,
                       folded_name);
  while (s.step()) out.push_back(read_item(s));
  return out;
}

// Trashed items are returned and only deleted ones are refused, so callers that need a live item
// check the status themselves. The id is not checked against a user here; readable_item adds that.
ItemRow ItemStore::load_item(Id id) {
  auto rows = query_items("WHERE id = ?", id);
  if (rows.empty() || rows.front().status == "deleted") throw not_found();
  return rows.front();
}

// Unlike load_item, this returns deleted rows as well and reports a missing id as an empty result
// rather than an error. It takes the lock itself, while query_items expects its caller to have
// done so.
std::optional<ItemRow> ItemStore::find_item(Id id) {
  std::lock_guard lock(mutex_);
  auto rows = query_items("WHERE id = ?", id);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// Writes the whole row: every field of `i` replaces what was stored, so start from a loaded row
// when changing a single member. The placeholders, the column list and the arguments must stay in
// the same order.
void ItemStore::save_item(const ItemRow& i) {
  db_->run(
      "INSERT OR REPLACE INTO items(id, type, name, parent_id, owner_id, status, trash_root, sequence_id, "
      "created_at, modified_at, content_created_at, content_modified_at, trashed_at, created_by, modified_by, sha1, "
      "size, version_id, is_package, shared_link, description, lock_id, lock_by, lock_at, lock_prevents_download) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      i.id, i.type, i.name, i.parent_id, i.owner_id, i.status, i.trash_root, i.sequence_id, i.created_at,
      i.modified_at, i.content_created_at, i.content_modified_at, i.trashed_at, i.created_by, i.modified_by, i.sha1,
      i.size, i.version_id, i.is_package, i.shared_link, i.description, i.lock_id, i.lock_by, i.lock_at,
      i.lock_prevents_download);
}

// Lists the containing folders from the nearest outwards, without the item itself and without the
// root. An item in folder 7, which lies in folder 5 at the top level, yields 7, 5. access depends
// on this order to let the nearest grant win.
std::vector<Id> ItemStore::ancestors(const ItemRow& item) {
  std::vector<Id> out;
  Id current = item.parent_id;
  // The length limit ends the walk even if the parent links formed a loop.
  while (current != kRootId && out.size() < 10000) {
    out.push_back(current);
    auto parent = db_->scalar_int("SELECT parent_id FROM items WHERE id = ?", current);
    if (!parent) break;
    current = *parent;
  }
  return out;
}

// Ownership decides first, then the nearest accepted collaboration on the item or a folder above
// it. The result also carries view_parent, the folder in which this user sees the item, which can
// differ from its real parent. Sync states, paths and rendering all follow view_parent.
ItemStore::Access ItemStore::access(Id user, const ItemRow& item) {
  if (item.owner_id == user) return Access{true, "owner", item.parent_id};
  std::set<Id> groups = accounts_.groups_of(user);
  std::vector<Id> chain{item.id};
  auto up = ancestors(item);
  chain.insert(chain.end(), up.begin(), up.end());
  for (Id node : chain) {
    // Within one folder the oldest collaboration that matches the user or one of the user's groups
    // wins, because of the order by id. Roles are not compared: a viewer grant on the item hides
    // an editor grant on a folder above it.
    auto& s = db_->query(
        "SELECT accessible_type, accessible_id, role FROM collaborations WHERE item_id = ? AND status = 'accepted' "
        "ORDER BY id",
        node);
    while (s.step()) {
      std::string type = s.text(0);
      Id who = s.int64(1);
      if ((type == "user" && who == user) || (type == "group" && groups.count(who))) {
        std::string role = s.text(2);
        // An item shared directly appears in the user's root, because its real parent may be out
        // of the user's view. An item reached through a shared folder above it keeps its real
        // parent.
        return Access{true, role, node == item.id ? kRootId : item.parent_id};
      }
    }
  }
  return Access{};
}

// Collects everyone who can reach the item: the owner plus the users and group members with an
// accepted collaboration on it or on a folder above it. The set removes people reached along
// several ways.
std::set<Id> ItemStore::audience(const ItemRow& item) {
  std::set<Id> users{item.owner_id};
  std::vector<Id> chain{item.id};
  auto up = ancestors(item);
  chain.insert(chain.end(), up.begin(), up.end());
  for (Id node : chain) {
    // The grants are read to the end before the membership queries start, so the two reads do not
    // overlap.
    std::vector<std::pair<std::string, Id>> grants;
    auto& s = db_->query(
        "SELECT accessible_type, accessible_id FROM collaborations WHERE item_id = ? AND status = 'accepted'", node);
    while (s.step()) grants.emplace_back(s.text(0), s.int64(1));
    for (const auto& [type, who] : grants) {
      if (type == "user") {
        users.insert(who);
      } else {
        auto& m = db_->query("SELECT user_id FROM memberships WHERE group_id = ?", who);
        while (m.step()) users.insert(m.int64(0));
      }
    }
  }
  return users;
}

bool ItemStore::can_write(const Access& a) const {
  return a.accessible && (a.role == "owner" || a.role == "co-owner" || a.role == "editor");
}

// The text search covers all three uploader roles: "uploader", "previewer uploader" and "viewer
// uploader". These may add to a folder without being able to change what is in it.
bool ItemStore::can_upload(const Access& a) const {
  return can_write(a) || (a.accessible && a.role.find("uploader") != std::string::npos);
}

ItemRow ItemStore::readable_item(Id user, Id id) {
  ItemRow item = load_item(id);
  Access a = access(user, item);
  // Access is tested before the trashed state, so a user without access hears the same "not found"
  // as for an item that does not exist, and only those who can reach the item learn that it is
  // trashed.
  if (!a.accessible) throw not_found();
  if (item.status == "trashed") throw ApiError(404, "trashed", "Item is trashed");
  return item;
}

// Refuses in two steps: an item the user cannot see is "not found", one the user sees but may not
// change is a 403. Locks are not considered here; check_not_locked_against does that.
ItemRow ItemStore::writable_item(Id user, Id id) {
  ItemRow item = readable_item(user, id);
  if (!can_write(access(user, item))) {
    throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
  }
  return item;
}

ItemRow ItemStore::writable_folder(Id user, Id id, bool upload_only) {
  if (id == kRootId) {
    ItemRow root;
    root.id = kRootId;
    root.type = "folder";
    root.owner_id = user;
    return root;
  }
  // A parent that is gone, trashed or a file is "not found" to whoever adds to it or moves into it.
  ItemRow folder = load_item(id);
  Access a = access(user, folder);
  if (!a.accessible || !folder.active() || !folder.is_folder()) throw not_found("The parent folder does not exist");
  // `upload_only` widens the test to the uploader roles, for operations that only add to the
  // folder.
  if (!(upload_only ? can_upload(a) : can_write(a))) {
    throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
  }
  return folder;
}

// The holder of a lock passes, and so does an item whose lock has no recorded holder. The error
// names the holder so that the client can show who has the item.
void ItemStore::check_not_locked_against(Id user, const ItemRow& item) {
  if (item.lock_id && item.lock_by && *item.lock_by != user) {
    throw ApiError(403, "access_denied_item_locked", "The item is locked by another user",
                   json{{"lock_holder", id_text(*item.lock_by)}});
  }
}

// ---- sync states

std::string ItemStore::stored_sync_state(Id user, Id folder) {
  // The nearest folder with a stored row decides, the folder itself first; without any, the
  // default for root folders applies. If folder 7 is stored as "synced" and folder 12 inside it
  // has no row, 12 is synced too.
  Id current = folder;
  for (int depth = 0; depth < 10000; ++depth) {
    if (current == kRootId) return options_.root_folders_synced_by_default ? "synced" : "not_synced";
    auto state = db_->scalar_text("SELECT state FROM folder_sync WHERE user_id = ? AND folder_id = ?", user, current);
    if (state) return *state;
    auto rows = query_items("WHERE id = ?", current);
    if (rows.empty()) return "not_synced";
    // The climb follows the user's view rather than the real parents, so for a folder shared
    // directly it ends at the user's root and the owner's folders above the share have no
    // influence.
    current = access(user, rows.front()).view_parent;
  }
  return "not_synced";
}

// Looks below the folder only, as the recursion starts with its children; the folder's own row
// does not count. Trashed folders are left out together with everything beneath them.
bool ItemStore::has_synced_descendant(Id user, Id folder) {
  if (folder == kRootId) return true;
  return db_->scalar_int(
                "WITH RECURSIVE sub(id) AS (SELECT id FROM items WHERE parent_id = ?1 AND type = 'folder' AND "
                "status = 'active' UNION ALL SELECT i.id FROM items i JOIN sub ON i.parent_id = sub.id WHERE "
                "i.type = 'folder' AND i.status = 'active') SELECT 1 FROM folder_sync f JOIN sub ON f.folder_id = "
                "sub.id WHERE f.user_id = ?2 AND f.state = 'synced' LIMIT 1",
                folder, user)
      .has_value();
}

// Turns the stored state into the one clients see. A folder that is not synced itself but holds a
// synced folder at some depth becomes "partially_synced", so the client can create the path down
// to it.
std::string ItemStore::effective_sync_state(Id user, Id folder) {
  if (folder == kRootId) return "synced";
  // A folder that is gone, trashed or out of the user's view is synced nowhere.
  auto rows = query_items("WHERE id = ?", folder);
  // This test has to come before the stored state: a row in folder_sync may still say "synced" for
  // a folder that has been trashed or is no longer shared with the user.
  if (rows.empty() || !rows.front().active() || !access(user, rows.front()).accessible) return "not_synced";
  if (stored_sync_state(user, folder) == "synced") return "synced";
  return has_synced_descendant(user, folder) ? "partially_synced" : "not_synced";
}

std::string ItemStore::sync_state_of_parent(Id user, Id folder) { return effective_sync_state(user, folder); }

std::string ItemStore::folder_sync_state(Id user, Id folder) {
  std::lock_guard lock(mutex_);
  return effective_sync_state(user, folder);
}

// Folders count when synced or partially synced, but a file needs its folder to be fully synced or
// to lie in the user's root. Files directly inside a partially synced folder are therefore out of
// view.
bool ItemStore::in_sync_view(Id user, const ItemRow& item) {
  if (!item.active()) return false;
  Access a = access(user, item);
  if (!a.accessible) return false;
  if (item.is_folder()) return effective_sync_state(user, item.id) != "not_synced";
  return a.view_parent == kRootId || stored_sync_state(user, a.view_parent) == "synced";
}

// Each precondition lists the states its folder may be in. All three are evaluated before the
// error is raised, so one 412 answer names every failed condition and not just the first.
void ItemStore::check_preconditions(Id user, const SyncPreconditions& pre, std::optional<Id> target,
                                       std::optional<Id> parent, std::optional<Id> destination) {
  json failed = json::array();
  auto check = [&](const char* name, const std::optional<std::vector<std::string>>& allowed,
                   std::optional<Id> folder) {
    // A condition that was not given, or whose folder does not apply to the operation, counts as
    // met. An empty list of allowed states, by contrast, is met by no state.
    if (!allowed || !folder) return;
    std::string state = effective_sync_state(user, *folder);
    if (std::find(allowed->begin(), allowed->end(), state) == allowed->end()) failed.push_back(name);
  };
  check("target_sync_state", pre.target, target);
  check("parent_sync_state", pre.parent, parent);
  check("destination_sync_state", pre.destination, destination);
  if (!failed.empty()) {
    ApiError error(412, "sync_state_precondition_failed", "The item's sync state does not meet the precondition",
                   json{{"failed_preconditions", failed}});
    error.extra["failed_preconditions"] = failed;
    throw error;
  }
}

// ---- rendering

json ItemStore::mini_folder(Id user, Id folder) {
  // The root has no row to read. For other folders a missing row gives a JSON null, which callers
  // place in the answer as it is.
  if (folder == kRootId) return root_mini_folder();
  auto rows = query_items("WHERE id = ?", folder);
  if (rows.empty()) return nullptr;
  const ItemRow& f = rows.front();
  (void)user;
  return {{"type", "folder"},
          {"id", id_text(f.id)},
          {"sequence_id", std::to_string(f.sequence_id)},
          {"etag", std::to_string(f.sequence_id)},
          {"name", f.name}};
}

// Climbs from the item to the root and then reverses, so the root comes first. With /5/7/9 and
// folder 7 shared directly, the collaborator gets the root and 7 for item 9, while the owner gets
// the root, 5 and 7.
json ItemStore::path_collection(Id user, const ItemRow& item) {
  std::vector<json> entries;
  Id current = access(user, item).view_parent;
  while (current != kRootId && entries.size() < 10000) {
    entries.push_back(mini_folder(user, current));
    auto rows = query_items("WHERE id = ?", current);
    if (rows.empty()) break;
    current = access(user, rows.front()).view_parent;
  }
  entries.push_back(mini_folder(user, kRootId));
  std::reverse(entries.begin(), entries.end());
  return {{"total_count", entries.size()}, {"entries", entries}};
}

json ItemStore::lock_json(const ItemRow& item) {
  if (!item.lock_id) return nullptr;
  return {{"type", "lock"},
          {"id", id_text(*item.lock_id)},
          {"created_by", item.lock_by ? accounts_.mini_user(*item.lock_by) : json(nullptr)},
          {"created_at", item.lock_at.value_or("")},
          {"expired_at", nullptr},
          {"is_download_prevented", item.lock_prevents_download}};
}

// Only the token and the kind of item vary; access, permissions and counts are fixed values. A
// folder's link has a null download_url, since only files have a direct download address.
json ItemStore::shared_link_json(const ItemRow& item) {
  if (!item.shared_link) return nullptr;
  json link = {{"url", base_url_ + "s/" + *item.shared_link},
               {"vanity_url", nullptr},
               {"effective_access", "open"},
               {"effective_permission", "can_download"},
               {"is_password_enabled", false},
               {"unshared_at", nullptr},
               {"download_count", 0},
               {"preview_count", 0},
               {"access", "open"},
               {"permissions", {{"can_download", true}, {"can_preview", true}}}};
  link["download_url"] = item.is_file() ? json(base_url_ + "shared/static/" + *item.shared_link) : json(nullptr);
  return link;
}

// Renders the item as this user sees it and does not refuse anything itself: callers settle access
// beforehand. Without `fields` the full set is produced; with them only those named, plus type and
// id, which are in every answer.
json ItemStore::render_item(Id user, const ItemRow& item, const FieldSet& fields) {
  auto want = [&](const char* name) { return !fields || fields->count(name) > 0; };
  Access a = access(user, item);
  json j = json::object();
  j["type"] = item.type;
  j["id"] = id_text(item.id);
  if (want("sequence_id")) j["sequence_id"] = std::to_string(item.sequence_id);
  // The etag is the sequence id, so it changes exactly when that number does.
  if (want("etag")) j["etag"] = std::to_string(item.sequence_id);
  if (want("name")) j["name"] = item.name;
  if (want("description")) j["description"] = item.description;
  if (want("created_at")) j["created_at"] = item.created_at;
  if (want("modified_at")) j["modified_at"] = item.modified_at;
  if (want("trashed_at")) j["trashed_at"] = item.trashed_at ? json(*item.trashed_at) : json(nullptr);
  if (want("purged_at")) j["purged_at"] = nullptr;
  if (want("content_created_at")) {
    j["content_created_at"] = item.content_created_at ? json(*item.content_created_at) : json(nullptr);
  }
  if (want("content_modified_at")) {
    j["content_modified_at"] = item.content_modified_at ? json(*item.content_modified_at) : json(nullptr);
  }
  if (want("created_by")) j["created_by"] = accounts_.mini_user(item.created_by);
  if (want("modified_by")) j["modified_by"] = accounts_.mini_user(item.modified_by);
  if (want("owned_by")) j["owned_by"] = accounts_.mini_user(item.owner_id);
  if (want("shared_link")) j["shared_link"] = shared_link_json(item);
  if (want("parent")) {
    // The parent is the one in the user's view, so a folder shared directly shows the root. For an
    // item out of reach or deleted the member is left out, and becomes null at the end if it was
    // asked for by name.
    if (a.accessible && item.status != "deleted") j["parent"] = mini_folder(user, a.view_parent);
  }
  if (want("item_status")) j["item_status"] = item.status;
  if (want("path_collection")) j["path_collection"] = path_collection(user, item);
  if (want("synced")) j["synced"] = in_sync_view(user, item);
  if (want("role") && a.accessible) j["role"] = a.role;
  if (want("permissions")) {
    bool write = can_write(a);
    j["permissions"] = {{"can_delete", write},
                        {"can_download", a.accessible && role_downloads(a.role)},
                        {"can_invite_collaborator", write},
                        {"can_rename", write},
                        {"can_set_share_access", write},
                        {"can_share", write},
                        {"can_upload", can_upload(a)},
                        {"can_preview", a.accessible},
                        {"can_comment", a.accessible}};
  }
  if (item.is_file()) {
    if (want("sha1")) j["sha1"] = item.sha1 ? json(*item.sha1) : json(nullptr);
    if (want("size")) j["size"] = item.size;
    if (want("file_version") && item.version_id) {
      j["file_version"] = {{"type", "file_version"}, {"id", id_text(*item.version_id)}, {"sha1", item.sha1.value_or("")}};
    }
    if (want("lock")) j["lock"] = lock_json(item);
    if (want("is_package")) j["is_package"] = item.is_package;
    if (want("extension")) {
      auto dot = item.name.rfind('.');
      // Takes what follows the last dot, without the dot: "a.tar.gz" gives "gz", and "README"
      // gives an empty string.
      j["extension"] = dot == std::string::npos ? std::string() : item.name.substr(dot + 1);
    }
    // Given only when asked for by name; a full rendering without `fields` does not include it.
    if (fields && fields->count("download_url") && item.version_id) {
      j["download_url"] = base_url_ + "d/" + id_text(item.id) + "/" + id_text(*item.version_id);
    }
  } else {
    if (want("size")) {
      // Adds up the files at every depth. The recursion enters active items only, so a trashed
      // subfolder takes its whole content out of the sum even where the files inside are still
      // marked active.
      j["size"] = db_->scalar_int(
                         "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT i.id FROM items i JOIN sub ON "
                         "i.parent_id = sub.id WHERE i.status = 'active') SELECT COALESCE(SUM(size), 0) FROM items "
                         "WHERE id IN sub AND type = 'file'",
                         item.id)
                      .value_or(0);
    }
    if (want("has_collaborations")) {
      // Invitations not yet accepted count as well; only rejected ones are ignored.
      j["has_collaborations"] =
          db_->scalar_int("SELECT 1 FROM collaborations WHERE item_id = ? AND status != 'rejected' LIMIT 1", item.id)
              .has_value();
    }
    if (want("sync_state")) j["sync_state"] = effective_sync_state(user, item.id);
    if (want("folder_upload_email")) j["folder_upload_email"] = nullptr;
  }
  // A client that names a field always finds it in the answer: names unknown here, or not
  // applicable to this kind of item, come back as null.
  if (fields) {
    for (const auto& name : *fields) {
      if (!j.contains(name)) j[name] = nullptr;
    }
  }
  return j;
}

// The root exists only as this built object. Its size covers the active files the user owns and
// leaves out those shared by others, although shared folders are listed in the root.
json ItemStore::root_folder_json(Id user, const FieldSet& fields) {
  json j = {{"type", "folder"},
            {"id", "0"},
            {"sequence_id", nullptr},
            {"etag", nullptr},
            {"name", "All Files"},
            {"created_at", nullptr},
            {"modified_at", nullptr},
            {"description", ""},
            {"size", db_->scalar_int("SELECT COALESCE(SUM(size), 0) FROM items WHERE owner_id = ? AND type = 'file' "
                                     "AND status = 'active'",
                                     user)
                         .value_or(0)},
            {"path_collection", {{"total_count", 0}, {"entries", json::array()}}},
            {"created_by", {{"type", "user"}, {"id", ""}, {"name", ""}, {"login", ""}}},
            {"modified_by", accounts_.mini_user(user)},
            {"owned_by", accounts_.mini_user(user)},
            {"shared_link", nullptr},
            {"parent", nullptr},
            {"item_status", "active"},
            {"has_collaborations", false},
            {"sync_state", "synced"},
            {"synced", true},
            {"permissions",
             {{"can_delete", false}, {"can_download", true}, {"can_upload", true}, {"can_rename", false},
              {"can_share", false}, {"can_invite_collaborator", false}, {"can_set_share_access", false},
              {"can_preview", true}, {"can_comment", false}}}};
  if (fields) {
    json filtered = {{"type", "folder"}, {"id", "0"}};
    for (const auto& name : *fields) filtered[name] = j.contains(name) ? j[name] : json(nullptr);
    return filtered;
  }
  return j;
}

// The root has to be handled before readable_item, which would look for a row with its id.
json ItemStore::item_json(Id user, Id id, const FieldSet& fields) {
  std::lock_guard lock(mutex_);
  if (id == kRootId) return root_folder_json(user, fields);
  return render_item(user, readable_item(user, id), fields);
}

// Access to `folder` is not checked here, so callers check it or descend from the user's root. The
// root lists the user's own top-level items plus those shared with the user.
std::vector<ItemRow> ItemStore::children_of(Id user, Id folder) {
  std::vector<ItemRow> out;
  if (folder == kRootId) {
    out = query_items("WHERE parent_id = 0 AND owner_id = ? AND status = 'active'", user);
    // Folders shared with the user appear in the user's root.
    std::set<Id> groups = accounts_.groups_of(user);
    std::vector<Id> shared;
    auto& s = db_->query("SELECT item_id, accessible_type, accessible_id FROM collaborations WHERE status = 'accepted'");
    while (s.step()) {
      std::string type = s.text(1);
      Id who = s.int64(2);
      if ((type == "user" && who == user) || (type == "group" && groups.count(who))) shared.push_back(s.int64(0));
    }
    // An item may be shared with the user both directly and through groups; sorting first lets
    // unique drop the repeats so that it is listed once.
    std::sort(shared.begin(), shared.end());
    shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
    for (Id id : shared) {
      auto rows = query_items("WHERE id = ? AND status = 'active'", id);
      // The user's own items are skipped: they already have their place in the tree and would
      // otherwise be listed twice.
      if (rows.empty() || rows.front().owner_id == user) continue;
      Access a = access(user, rows.front());
      if (a.accessible && a.view_parent == kRootId) out.push_back(rows.front());
    }
  } else {
    out = query_items("WHERE parent_id = ? AND status = 'active'", folder);
  }
  // Folders come before files, then names in byte order, so "Zeta" precedes "alpha". Paging in
  // folder_items_json relies on this order staying the same between calls.
  std::sort(out.begin(), out.end(), [](const ItemRow& a, const ItemRow& b) {
    if (a.type != b.type) return a.type == "folder";
    return a.name < b.name;
  });
  return out;
}

json ItemStore::folder_items_json(Id user, Id folder, const FieldSet& fields, std::int64_t offset,
                                     std::int64_t limit) {
  std::lock_guard lock(mutex_);
  if (folder != kRootId) {
    ItemRow f = readable_item(user, folder);
    if (!f.is_folder()) throw not_found("Not a folder");
  }
  auto children = children_of(user, folder);
  FieldSet effective = fields ? fields : FieldSet(kMiniFields);
  json entries = json::array();
  // Out-of-range values are corrected rather than refused: a limit of 0 becomes 1, 5000 becomes
  // 1000, and a negative offset becomes 0, which also makes the conversion to an unsigned index
  // below valid. The answer reports the corrected values.
  limit = std::clamp<std::int64_t>(limit, 1, 1000);
  offset = std::max<std::int64_t>(offset, 0);
  for (std::size_t i = static_cast<std::size_t>(offset); i < children.size() && entries.size() < std::size_t(limit);
       ++i) {
    entries.push_back(render_item(user, children[i], effective));
  }
  return {{"total_count", children.size()},
          {"entries", entries},
          {"offset", offset},
          {"limit", limit},
          {"order", json::array({{{"by", "type"}, {"direction", "ASC"}}, {{"by", "name"}, {"direction", "ASC"}}})}};
}

// Walks the tree depth first and appends what is in the user's sync view, each folder ahead of its
// content. `folder_state` is inherited by subfolders without a row of their own, and `has_synced`
// tells the caller that a synced folder was found among the children or deeper.
void ItemStore::gather_listing(Id user, Id folder, const std::string& folder_state, json& out, bool& has_synced) {
  for (const ItemRow& child : children_of(user, folder)) {
    if (child.is_file()) {
      if (folder == kRootId || folder_state == "synced") out.push_back(render_item(user, child, std::nullopt));
      continue;
    }
    // Applies the same rule as stored_sync_state, but passes the state downwards instead of
    // climbing again for each folder.
    auto row = db_->scalar_text("SELECT state FROM folder_sync WHERE user_id = ? AND folder_id = ?", user, child.id);
    std::string state = row ? *row
                            : (folder == kRootId ? (options_.root_folders_synced_by_default ? "synced" : "not_synced")
                                                 : folder_state);
    std::size_t index = out.size();
    // Whether the folder is shown is known only after its children are visited. The index is kept
    // rather than a reference, because appending the children may move the array's elements.
    out.push_back(nullptr);  // the folder's place, before its children
    bool below = false;
    gather_listing(user, child.id, state, out, below);
    // If A is not synced but its subfolder B is, A is listed for the sake of B, while files lying
    // directly in A are not. A folder that fails the test keeps its null.
    bool visible = state == "synced" || below;
    if (visible) out[index] = render_item(user, child, std::nullopt);
    has_synced = has_synced || state == "synced" || below;
  }
}

json ItemStore::full_listing_json(Id user) {
  std::lock_guard lock(mutex_);
  json items = json::array();
  bool ignored = false;
  gather_listing(user, kRootId, "synced", items, ignored);
  json out = json::array();
  // The nulls left are the places of folders that turned out not to be visible; they are dropped
  // here, and the order of the others is kept.
  for (auto& item : items) {
    if (!item.is_null()) out.push_back(std::move(item));
  }
  return {{"items", out}};
}

json ItemStore::collaborations_json(Id user, Id folder) {
  std::lock_guard lock(mutex_);
  ItemRow f = readable_item(user, folder);
  if (!f.is_folder()) throw not_found("Not a folder");
  struct Row {
    Id id;
    std::string type;
    Id who;
    std::string role, status, created_at;
    Id created_by;
  };
  // The rows are copied first because rendering each entry runs queries of its own. Collaborations
  // of every status are listed, pending and rejected ones included.
  std::vector<Row> rows;
  auto& s = db_->query(
      "SELECT id, accessible_type, accessible_id, role, status, created_at, created_by FROM collaborations WHERE "
      "item_id = ? ORDER BY id",
      folder);
  while (s.step()) rows.push_back({s.int64(0), s.text(1), s.int64(2), s.text(3), s.text(4), s.text(5), s.int64(6)});
  json entries = json::array();
  for (const auto& r : rows) {
    json accessible;
    if (r.type == "user") {
      accessible = accounts_.mini_user(r.who);
    } else {
      accessible = {{"type", "group"},
                    {"id", id_text(r.who)},
                    {"name", db_->scalar_text("SELECT name FROM groups WHERE id = ?", r.who).value_or("")}};
    }
    entries.push_back({{"type", "collaboration"},
                       {"id", id_text(r.id)},
                       {"created_by", accounts_.mini_user(r.created_by)},
                       {"created_at", r.created_at},
                       {"modified_at", r.created_at},
                       {"expires_at", nullptr},
                       {"status", r.status},
                       {"accessible_by", accessible},
                       {"role", r.role},
                       {"acknowledged_at", r.created_at},
                       {"item", render_item(user, f, FieldSet(kMiniFields))}});
  }
  return {{"total_count", entries.size()}, {"entries", entries}, {"offset", 0}, {"limit", 100}};
}

// Matches a part of the name, ignoring ASCII case, among the active items the user can reach. An
// empty query finds nothing. All hits are gathered before the page is cut, so total_count does not
// depend on offset or limit.
json ItemStore::search_json(Id user, const std::string& query, bool in_contents, std::int64_t offset,
                               std::int64_t limit) {
  std::lock_guard lock(mutex_);
  std::string needle = ascii_lower(query);
  // The order by id keeps successive pages consistent with each other.
  auto candidates = query_items("WHERE status = 'active' AND id > ? ORDER BY id", 0);
  std::vector<ItemRow> hits;
  for (const auto& item : candidates) {
    if (!access(user, item).accessible) continue;
    bool hit = !needle.empty() && ascii_lower(item.name).find(needle) != std::string::npos;
    // Contents are loaded only when the name did not match, as each one is read whole and folded
    // in memory.
    if (!hit && in_contents && item.is_file() && item.sha1 && !needle.empty()) {
      hit = ascii_lower(contents_->get(*item.sha1)).find(needle) != std::string::npos;
    }
    if (hit) hits.push_back(item);
  }
  json entries = json::array();
  limit = std::clamp<std::int64_t>(limit, 1, 200);
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
       i < hits.size() && entries.size() < std::size_t(limit); ++i) {
    entries.push_back(render_item(user, hits[i], FieldSet({"type", "id", "name", "sequence_id", "etag", "parent"})));
  }
  return {{"total_count", hits.size()}, {"entries", entries}, {"offset", offset}, {"limit", limit}};
}

// Looks the item up by its token alone, with no user involved. An item that is trashed or deleted
// is no longer found through its link.
std::optional<ItemRow> ItemStore::shared_item(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (token.empty()) return std::nullopt;
  auto id = db_->scalar_int("SELECT id FROM items WHERE shared_link = ? AND status = 'active'", token);
  if (!id) return std::nullopt;
  return load_item(*id);
}

namespace {
// Gives callers an empty source in place of a null pointer, so that a file without stored content
// reads as zero bytes.
std::shared_ptr<const ByteSource> or_empty(std::shared_ptr<const ByteSource> source) {
  return source ? std::move(source) : text_source(std::make_shared<const std::string>());
}
}  // namespace

// Being able to see a file is not enough here: the role must allow downloads and no other user's
// lock may forbid them. Without `version` the current content is opened.
std::shared_ptr<const ByteSource> ItemStore::download(Id user, Id file, std::optional<Id> version) {
  std::lock_guard lock(mutex_);
  ItemRow item = readable_item(user, file);
  if (!item.is_file()) throw not_found("Not a file");
  if (!role_downloads(access(user, item).role)) {
    throw ApiError(403, "access_denied_insufficient_permissions", "Access denied - insufficient permission");
  }
  // Only a lock that explicitly prevents downloads matters, and the user who holds it may still
  // download.
  if (item.lock_id && item.lock_prevents_download && item.lock_by && *item.lock_by != user) {
    throw ApiError(403, "access_denied_item_locked", "The file is locked against downloads");
  }
  std::string sha1 = item.sha1.value_or("");
  // The current version's hash is on the item row, so the versions table is consulted only for a
  // different one. The file_id condition keeps a version id of another file from being served
  // under this file's access check.
  if (version && (!item.version_id || *version != *item.version_id)) {
    auto v = db_->scalar_text("SELECT sha1 FROM versions WHERE id = ? AND file_id = ?", *version, file);
    if (!v) throw not_found("No such version");
    sha1 = *v;
  }
  return or_empty(contents_->open(sha1));
}

// Takes no user and checks neither access nor status, so callers must have settled both. A missing
// row or hash yields an empty source.
std::shared_ptr<const ByteSource> ItemStore::content_of(Id file) {
  std::lock_guard lock(mutex_);
  auto rows = query_items("WHERE id = ?", file);
  if (rows.empty() || !rows.front().sha1) return or_empty(nullptr);
  return or_empty(contents_->open(*rows.front().sha1));
}

// Resolves the path one name at a time from the user's root, through the user's own view, so
// shared folders are found at the top level. Names must match exactly, case included.
std::optional<Id> ItemStore::find_path(Id user, const std::string& path) {
  std::lock_guard lock(mutex_);
  Id current = kRootId;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    // Empty parts are skipped, so "/a//b/" resolves like "a/b", and an empty path or "/" gives the
    // root.
    if (name.empty()) continue;
    std::optional<Id> next;
    for (const auto& child : children_of(user, current)) {
      // The loop does not stop at the first match: if two children bear the same name, the last
      // one in children_of's order is taken.
      if (child.name == name) next = child.id;
    }
    if (!next) return std::nullopt;
    current = *next;
  }
  return current;
}

}  // namespace quarn::local_service
