// The item tree of the loopback service: folders and files with their contents, versions, locks,
// shared links, collaborations and per-user folder sync states; its listings and searches
// (item_store.cpp) and its changes (item_store_changes.cpp), each of which appends the events its
// audience will read.
//
// A store of ServiceState; any thread may call the public operations (each takes the state's mutex,
// and a change is one transaction with the events it appends). Contents are hashed and written
// before a change takes the mutex, and read after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_service/account_store.h"
#include "local_service/byte_source.h"
#include "local_service/event_store.h"
#include "local_service/service_types.h"
#include "local_service/state_core.h"

namespace quarn::local_service {

class ItemStore : public StoreBase {
 public:
  ItemStore(StateCore& core, AccountStore& accounts, EventStore& events)
      : StoreBase(core), accounts_(accounts), events_(events) {}

  std::optional<ItemRow> find_item(Id id);
  json item_json(Id user, Id item, const FieldSet& fields);  // throws 404 when not visible
  json folder_items_json(Id user, Id folder, const FieldSet& fields, std::int64_t offset, std::int64_t limit);
  json full_listing_json(Id user);  // {"items": [...]}: every item of the synced view, parents first
  json collaborations_json(Id user, Id folder);
  json search_json(Id user, const std::string& query, bool in_contents, std::int64_t offset, std::int64_t limit);
  // Content of a file (its current version or `version`), checked for read access and download
  // locks. The source is opened under the lock and read after it.
  std::shared_ptr<const ByteSource> download(Id user, Id file, std::optional<Id> version);
  // The current content of a file (empty when it has none), without access checks.
  std::shared_ptr<const ByteSource> content_of(Id file);
  // The active item a shared link's token opens, if any.
  std::optional<ItemRow> shared_item(const std::string& token);
  std::string folder_sync_state(Id user, Id folder);  // "synced", "partially_synced", "not_synced"
  std::vector<ItemRow> children_of(Id user, Id folder);  // active children in the user's view
  std::optional<Id> find_path(Id user, const std::string& path);  // "a/b/c" below the user's root

  // ---- changes (item_store_changes.cpp); `actor` is the user making the change
  json create_folder(Id actor, Id parent, const std::string& name, const std::optional<std::string>& sync_state,
                     const SyncPreconditions& pre, const FieldSet& fields);
  // PUT folders/{id}: members "name", "parent", "sync_state", "shared_link", "description".
  json update_folder(Id actor, Id folder, const json& body, const std::optional<std::string>& if_match,
                     const SyncPreconditions& pre, const FieldSet& fields);
  void delete_folder(Id actor, Id folder, bool recursive, const std::optional<std::string>& if_match,
                     const SyncPreconditions& pre);
  // PUT files/{id}: members "name", "parent", "lock", "shared_link", "description".
  json update_file(Id actor, Id file, const json& body, const std::optional<std::string>& if_match,
                   const SyncPreconditions& pre, const FieldSet& fields);
  void delete_file(Id actor, Id file, const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  void preflight_new_file(Id actor, Id parent, const std::string& name, std::int64_t size,
                          const SyncPreconditions& pre);
  void preflight_new_version(Id actor, Id file, const std::optional<std::string>& name, std::int64_t size,
                             const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  json upload_new_file(Id actor, Id parent, const std::string& name, const UploadRequest& upload,
                       const SyncPreconditions& pre);
  json upload_new_version(Id actor, Id file, const std::optional<std::string>& name, const UploadRequest& upload,
                          const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  void restore(Id actor, Id item);
  void purge(Id actor, Id item);
  void set_lock(Id actor, Id file, bool locked, bool prevent_download = false);
  json create_shared_link(Id actor, Id item);
  Id collaborate(Id actor, Id folder, const std::string& accessible_type, Id accessible_id, const std::string& role,
                 const std::string& status = "accepted");
  void set_collaboration_role(Id actor, Id collaboration, const std::string& role);
  void remove_collaboration(Id actor, Id collaboration);
  void set_sync_state(Id user, Id folder, const std::string& state);

 private:
  // Everything below runs with the state's mutex held.
  ItemRow load_item(Id id);  // throws 404 not_found
  void save_item(const ItemRow& item);
  std::vector<ItemRow> query_items(const std::string& where, Id a, std::optional<Id> b = std::nullopt);
  // The live children of `parent` (the user's own, in the root) whose name folds to `folded_name`.
  std::vector<ItemRow> live_children_named(Id user, Id parent, const std::string& folded_name);
  std::vector<Id> ancestors(const ItemRow& item);  // parent first, up to the top-level item

  struct Access {
    bool accessible = false;
    std::string role;  // "owner", "co-owner", "editor", "viewer", ...
    Id view_parent = kRootId;
  };
  Access access(Id user, const ItemRow& item);
  std::set<Id> audience(const ItemRow& item);  // every user who can see the item
  bool can_write(const Access& a) const;
  bool can_upload(const Access& a) const;
  ItemRow readable_item(Id user, Id id);  // active and accessible, else 404
  ItemRow writable_item(Id user, Id id);
  ItemRow writable_folder(Id user, Id id, bool parent_role);  // kRootId allowed
  void check_not_locked_against(Id user, const ItemRow& item);

  std::string stored_sync_state(Id user, Id folder);
  bool has_synced_descendant(Id user, Id folder);
  std::string effective_sync_state(Id user, Id folder);
  bool in_sync_view(Id user, const ItemRow& item);
  std::string sync_state_of_parent(Id user, Id folder);  // the root counts as synced
  void check_preconditions(Id user, const SyncPreconditions& pre, std::optional<Id> target, std::optional<Id> parent,
                           std::optional<Id> destination);

  void check_name(const std::string& name);
  void check_name_free(Id user, Id parent, const std::string& name, std::optional<Id> except);
  bool is_in_subtree(Id candidate, Id root);
  void check_if_match(const ItemRow& item, const std::optional<std::string>& if_match);

  json mini_folder(Id user, Id folder);
  json path_collection(Id user, const ItemRow& item);
  json lock_json(const ItemRow& item);
  json shared_link_json(const ItemRow& item);
  json render_item(Id user, const ItemRow& item, const FieldSet& fields);
  json root_folder_json(Id user, const FieldSet& fields);
  void gather_listing(Id user, Id folder, const std::string& inherited_state, json& out, bool& has_synced);

  // The checks a new version of the file `f` passes, in its preflight and in its upload alike.
  void check_new_version(Id actor, const ItemRow& f, const std::optional<std::string>& name,
                         const std::optional<std::string>& if_match, const SyncPreconditions& pre);
  ItemRow store_upload(Id actor, ItemRow item, const UploadRequest& upload);
  void check_upload_limits(Id actor, Id owner, std::int64_t size, std::int64_t replaced_size);
  void trash_subtree(Id root, const std::string& when);
  // The members common to PUT folders/{id} and PUT files/{id}: "shared_link" (an object makes a
  // link, keeping one already made; null removes it; writers only) and "description".
  void patch_link_and_description(const Access& a, ItemRow& f, const json& body);

  // Events. Snapshot of who saw an item (and whether in their sync view) before a change.
  using Audience = std::map<Id, bool>;
  Audience snapshot(const ItemRow& item);
  void emit_item_event(const std::string& event_type, Id actor, const ItemRow& item, const Audience& before);
  void emit_collaboration_event(const std::string& event_type, Id actor, Id collaboration, const Audience& before);
  // An event of `event_type` by `actor` (0: nobody) about `source`.
  json event_envelope(const std::string& event_type, Id actor, json source);

  AccountStore& accounts_;
  EventStore& events_;
};

}  // namespace quarn::local_service
