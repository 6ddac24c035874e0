/*
 * Removes a folder on the cloud service once a consent answer says how. remove_folder takes the
 * answer held by the event or has obtain_consent derive one from the folder's attributes, then
 * runs one action: delete, unsync, withdrawal of the user's collaboration, or a refusal. The
 * derived classes supply the question, the decision for undecided folders and the action for
 * folders that may not be deleted. With a last-synced lookup, a delete first walks the folder's
 * tree. The consent answer is the state carried from one attempt to the next.
 */
#include "sync/fs_sync_api/quarn_folder_remove.h"

#include <memory>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "oracle_messages/message_prototypes.h"
#include "oracle_messages/user_message.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/fs_sync_api/remove_folder_notification.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

using R = SyncFailureReason;
using json = nlohmann::json;

QuarnResult failure(std::string_view reason, json error_info = nullptr) {
  return QuarnResult({.failure_reason = reason, .error_info = std::move(error_info)});
}

std::string folder_name(const ItemState& item_state) { return item_state.name().optional().value_or(""); }

// The member `key` of an object, or nullptr.
const json* member(const json& j, std::string_view key) {
  // The pointer aims into `j` and is valid only while `j` lives unchanged. A member that is
  // present but null gives a pointer to a null value, not nullptr, and obtain_consent relies on
  // that difference.
  if (!j.is_object()) return nullptr;
  const auto found = j.find(key);
  return found == j.end() ? nullptr : &*found;
}

// The text of an id member (the service sends ids as texts; a number is taken as its digits).
std::optional<std::string> id_text(const json* j) {
  if (!j) return std::nullopt;
  if (j->is_string()) return j->get<std::string>();
  if (j->is_number_integer()) return std::to_string(j->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> signed_in_user_id() {
  std::optional<std::string> id = get_preference(PreferenceKey::USER_ID).text();
  if (id && id->empty()) return std::nullopt;
  return id;
}

// Whether a collaborations or memberships answer can be read: a success holding "entries", or one
// that counts none.
bool is_readable_listing(const QuarnResult& result) {
  if (!result.is_success()) return false;
  const json& body = result.quarn_item_json();
  // A body with total_count 3 and no entries is refused, because entries_of would make it look
  // like an empty listing and a collaboration through a group could go unnoticed.
  if (const json* entries = member(body, "entries"); entries && entries->is_array()) return true;
  const json* total = member(body, "total_count");
  return total && total->is_number_integer() && total->get<std::int64_t>() == 0;
}

// The reference points into `result` or at a static empty array, so callers keep the result in a
// named variable while they loop.
const json& entries_of(const QuarnResult& result) {
  static const json kNone = json::array();
  const json* entries = member(result.quarn_item_json(), "entries");
  return entries && entries->is_array() ? *entries : kNone;
}

}  // namespace

QuarnFolderRemove::QuarnFolderRemove(QuarnServerAPI& quarn_api, ExtractItem extract_item, Oracle& oracle)
    : quarn_api_(quarn_api), extract_item_(std::move(extract_item)), oracle_(oracle) {}

// A false can_delete gives false in each case. Otherwise a folder without collaborations gives
// true, and a collaborated top-level folder of another owner gives false although can_delete is
// true. Only a deletable folder of the OTHER_COLLAB kind stays open and goes on to
// decide_undecided and perhaps the user.
std::variant<AnswerPtr, QuarnResult> QuarnFolderRemove::obtain_consent(const std::string& quarn_id,
                                                                      const ItemState& old_item_state) {
  const QuarnResult info =
      quarn_api_.get_folder_info(quarn_id, false, {"has_collaborations", "parent", "owned_by", "permissions"});
  if (!info.is_success()) return info;
  const json item = extract_item_(info);
  const json details = {{"quarn_item", item}, {"links", info.links()}};
  // Absent and null are separate cases: a null parent later counts as top level, null elsewhere
  // fails. The loop must run before the item[...] reads below, because reading a missing key of a
  // const json object is undefined behaviour.
  for (const char* field : {"has_collaborations", "parent", "owned_by", "permissions"}) {
    const json* value = member(item, field);
    if (!value) {
      QLOG_ERROR("Missing attribute field {} for folder, quarn_id {}", field, quarn_id);
      return failure(R::UNEXPECTED_ERROR, details);
    }
    if (value->is_null() && std::string_view(field) != "parent") {
      QLOG_ERROR("Could not get field {} for folder, quarn_id {}", field, quarn_id);
      return failure(R::UNEXPECTED_ERROR, details);
    }
  }
  const json* can_delete = member(item["permissions"], "can_delete");
  const json& has_collaborations = item["has_collaborations"];
  if (!can_delete || !can_delete->is_boolean() || !has_collaborations.is_boolean()) {
    QLOG_ERROR("Could not get field {} for folder, quarn_id {}", can_delete ? "has_collaborations" : "can_delete",
               quarn_id);
    return failure(R::UNEXPECTED_ERROR, details);
  }

  std::optional<bool> ok_to_delete;
  if (!can_delete->get<bool>()) ok_to_delete = false;
  std::string_view flavor;
  if (!has_collaborations.get<bool>()) {
    flavor = FolderFlavor::PRIVATE_FOLDER;
    // A false from can_delete survives: a private folder that may not be deleted yields [false,
    // "PRIVATE"].
    if (!ok_to_delete) ok_to_delete = true;
  } else {
    const json& parent = item["parent"];
    const bool at_top = parent.is_null() || id_text(member(parent, "id")) == "0";
    const auto owner = id_text(member(item["owned_by"], "id"));
    // Both sides are optionals. A known user and an unreadable owner id differ, so the folder
    // counts as foreign; two missing ids compare equal and take the other branch.
    if (at_top && owner != signed_in_user_id()) {
      flavor = FolderFlavor::NON_OWNER_COLLAB_ROOT_FOLDER;
      ok_to_delete = false;
    } else {
      flavor = FolderFlavor::OTHER_COLLAB_FOLDER;
    }
  }
  if (!ok_to_delete) ok_to_delete = decide_undecided();
  if (!ok_to_delete) return get_user_consent(old_item_state);
  auto decided = std::make_shared<QuestionAnswer>();
  // The flavor is stored beside the decision because a retry reads the pair back without asking
  // for the attributes again, yet needs the flavor to choose the action.
  decided->set_result(json::array({*ok_to_delete, std::string(flavor)}));
  return decided;
}

QuarnResult QuarnFolderRemove::remove_folder(const QuarnItemID& item_id, const ItemState& old_item_state,
                                             const AnswerPtr& consent, const SetConsent& set_consent,
                                             const LastSynced& last_synced) {
  const std::string& quarn_id = item_id.quarn_id;
  AnswerPtr answer = consent;
  if (!answer) {
    auto obtained = obtain_consent(quarn_id, old_item_state);
    if (auto* failed = std::get_if<QuarnResult>(&obtained)) return *failed;
    answer = std::get<AnswerPtr>(std::move(obtained));
    // Stored before the readiness check: a question still open must reach the event, or the next
    // attempt would ask again.
    if (set_consent) set_consent(answer);
  }
  if (!answer || !answer->is_ready()) return failure(R::USER_CONSENT_REQUIRED);

  const json value = answer->result();
  bool ok_to_delete = false;
  std::string flavor(FolderFlavor::OTHER_COLLAB_FOLDER);
  // A plain boolean comes without a flavor, so the OTHER_COLLAB default stands, which is the one
  // kind obtain_consent asks about. [false, "NON_OWNER_COLLAB_ROOT"] refuses the delete and names
  // the flavor for action_for_undeletable_folder. Another shape fails, so an unreadable answer
  // can't turn into a delete.
  if (value.is_boolean()) {
    ok_to_delete = value.get<bool>();
  } else if (value.is_array() && value.size() == 2 && value[0].is_boolean() && value[1].is_string()) {
    ok_to_delete = value[0].get<bool>();
    flavor = value[1].get<std::string>();
  } else {
    QLOG_ERROR("The consent to remove folder {} is neither a decision nor a yes or no: {}", quarn_id, value.dump());
    return failure(R::UNEXPECTED_ERROR, {{"consent", value}});
  }

  // The lambda holds last_synced by reference, which works only because the action runs within
  // this call.
  NamedAction chosen = ok_to_delete ? NamedAction{[this, &last_synced](const std::string& id, const ItemState& state) {
                                                    return delete_synced(id, state, last_synced);
                                                  },
                                                  "Delete"}
                                    : action_for_undeletable_folder(flavor);
  QuarnResult result = chosen.action(quarn_id, old_item_state);
  // Only a completed action is counted; NOT_IMPLEMENTED or FOLDER_NOT_EMPTY leaves no metric.
  if (result.is_success()) {
    AppMetric metric;
    metric.metric_type = "DELETE_FOLDER_FLAVOR";
    metric.module = std::string(kMetricModule);
    metric.extra_tags = {{"folder_flavor", flavor}, {"delete_action", chosen.name}};
    record_app_metric(metric);
  }
  return result;
}

QuarnResult QuarnFolderRemove::recursive_delete(const std::string& quarn_id, const ItemState& old_item_state) {
  QLOG_INFO("{} folder from quarn. item_id={}.", "Delete", QuarnNativeID(quarn_id, ItemType::FOLDER));
  QuarnResult result = quarn_api_.delete_folder(quarn_id);
  if (result.is_success()) {
    NotificationCenter::get_shared_instance().notify(RemoveFolderNotification(folder_name(old_item_state), false));
  }
  return result;
}

QuarnResult QuarnFolderRemove::delete_synced(const std::string& quarn_id, const ItemState& old_item_state,
                                             const LastSynced& last_synced) {
  if (!last_synced) return recursive_delete(quarn_id, old_item_state);
  auto whole = delete_synced_contents(quarn_id, last_synced);
  if (auto* failed = std::get_if<QuarnResult>(&whole)) return *failed;
  if (std::get<bool>(whole)) return recursive_delete(quarn_id, old_item_state);
  QLOG_WARNING("Folder {} on quarn holds items this client never synced: only the synced ones were deleted", quarn_id);
  // A failure although synced items are gone: the folder itself still exists, so the caller must
  // not record it as deleted.
  return failure(R::FOLDER_NOT_EMPTY);
}

// Works depth first, and in each folder lists all pages before deleting anything directly in it.
// With synced a.txt and unknown b.txt, a.txt is deleted and the answer is false, which makes the
// folders above stay too. With a.txt alone nothing is deleted and the answer is true.
std::variant<bool, QuarnResult> QuarnFolderRemove::delete_synced_contents(const std::string& folder_id,
                                                                         const LastSynced& last_synced) {
  bool keeps_unsynced = false;
  std::vector<std::pair<std::string, std::string>> synced_files;  // (id, sha1)
  std::vector<std::string> synced_folders;
  std::int64_t offset = 0;
  while (true) {
    const QuarnResult page = quarn_api_.get_folder_info(folder_id, true, {"type", "id", "name", "sha1"}, offset);
    if (!page.is_success()) return page;
    const json& body = page.quarn_item_json();
    const json* entries = member(body, "entries");
    const json* total = member(body, "total_count");
    // A broken listing must fail: taken as empty, it would report the folder as wholly synced and
    // let unseen items be deleted.
    if (!entries || !entries->is_array() || !total || !total->is_number_integer()) {
      QLOG_ERROR("Unreadable listing of folder {} on quarn", folder_id);
      return failure(R::UNEXPECTED_ERROR);
    }
    for (const json& entry : *entries) {
      const auto id = id_text(member(entry, "id"));
      const json* type = member(entry, "type");
      if (!id || !type || !type->is_string()) {
        keeps_unsynced = true;
        continue;
      }
      if (*type == "file") {
        const auto synced = last_synced(QuarnItemID(*id, ItemType::FILE));
        const json* sha1 = member(entry, "sha1");
        // Last synced "aa" against "bb" on the service means the content changed since, so the
        // file is kept. A null sha1 or a last-synced state marked deleted keeps it as well.
        if (synced && !synced->is_deleted().value_or(false) && sha1 && sha1->is_string() &&
            synced->checksum() == sha1->get<std::string>()) {
          synced_files.emplace_back(*id, sha1->get<std::string>());
        } else {
          keeps_unsynced = true;
        }
      } else if (*type == "folder") {
        const auto synced = last_synced(QuarnItemID(*id, ItemType::FOLDER));
        if (!synced || synced->is_deleted().value_or(false)) {
          keeps_unsynced = true;
          continue;
        }
        // False means the subfolder has already removed its own synced part. True means it is
        // untouched, so its id is only queued and goes with a whole parent or by its own request
        // below. Nested deletes leave the subfolder itself in place, so this listing's offsets
        // don't shift.
        auto whole = delete_synced_contents(*id, last_synced);
        if (auto* failed = std::get_if<QuarnResult>(&whole)) return *failed;
        if (std::get<bool>(whole)) {
          synced_folders.push_back(*id);
        } else {
          keeps_unsynced = true;
        }
      } else {
        keeps_unsynced = true;  // a web link or another kind the client does not sync
      }
    }
    offset += static_cast<std::int64_t>(entries->size());
    // The offset grows by the entries received: a total of 5 in pages of 2, 2 and 1 gives 2, 4, 5
    // and ends. The empty-page test stops the loop when total_count promises more than the service
    // delivers. Deletes wait until after the loop because they would shift later pages.
    if (entries->empty() || offset >= total->get<std::int64_t>()) break;
  }
  if (!keeps_unsynced) return true;
  // Each synced file goes only in the version the client synced (If-Match): a version made since stays.
  for (const auto& [id, sha1] : synced_files) {
    const QuarnResult deleted = quarn_api_.delete_file(id, sha1);
    // A newer version or a file already gone doesn't stop the loop. Another failure ends the work
    // midway, with the earlier deletes standing.
    if (!deleted.is_success() && deleted.failure_reason() != R::VERSION_MISMATCH &&
        deleted.failure_reason() != R::ITEM_NOT_FOUND && deleted.failure_reason() != R::ITEM_DELETED) {
      return deleted;
    }
  }
  for (const std::string& id : synced_folders) {
    const QuarnResult deleted = quarn_api_.delete_folder(id);
    if (!deleted.is_success() && deleted.failure_reason() != R::ITEM_NOT_FOUND &&
        deleted.failure_reason() != R::ITEM_DELETED) {
      return deleted;
    }
  }
  return false;
}

QuarnResult QuarnFolderRemove::unsync(const std::string& quarn_id, const ItemState& old_item_state) {
  QLOG_INFO("{} folder from quarn. item_id={}.", "Unsync", QuarnNativeID(quarn_id, ItemType::FOLDER));
  QuarnResult result = quarn_api_.unsync_folder(quarn_id);
  if (result.is_success()) {
    NotificationCenter::get_shared_instance().notify(RemoveFolderNotification(folder_name(old_item_state), true));
  }
  return result;
}

QuarnResult QuarnFolderRemove::uncollaborate(const std::string& quarn_id, const ItemState& /*old_item_state*/) {
  const QuarnResult collaborations = quarn_api_.get_folder_collaborations(quarn_id);
  const QuarnResult memberships = quarn_api_.get_group_memberships_for_current_user();
  if (!is_readable_listing(collaborations) || !is_readable_listing(memberships)) {
    QLOG_WARNING("Could not read the collaborations of folder {} or the user's groups", quarn_id);
    return failure(R::TRANSIENT_ERROR);
  }
  std::set<std::string> groups;
  for (const json& membership : entries_of(memberships)) {
    const json* group = member(membership, "group");
    if (auto id = id_text(group ? member(*group, "id") : nullptr)) groups.insert(*id);
  }
  const auto user_id = signed_in_user_id();
  bool via_group = false;
  std::optional<std::string> own_collaboration;
  for (const json& collaboration : entries_of(collaborations)) {
    const json* accessible_by = member(collaboration, "accessible_by");
    const json* type = accessible_by ? member(*accessible_by, "type") : nullptr;
    if (!type || !type->is_string()) continue;
    const auto accessor = id_text(member(*accessible_by, "id"));
    // One match refuses the removal even if the user has a collaboration of their own, since
    // deleting that would leave the access through the group.
    if (*type == "group" && accessor && groups.count(*accessor)) via_group = true;
    // The accessor must be present, or a missing id would equal a missing signed-in user. The
    // first match wins.
    if (*type == "user" && !own_collaboration && accessor && accessor == user_id) {
      own_collaboration = id_text(member(collaboration, "id"));
    }
  }
  if (via_group) {
    QLOG_WARNING("Cannot uncollab folder {} collaborated via group.", quarn_id);
    return failure(R::NOT_IMPLEMENTED);
  }
  if (!own_collaboration) return failure(R::TRANSIENT_ERROR);
  QuarnResult result = quarn_api_.delete_collab(*own_collaboration);
  if (result.is_success()) {
    QLOG_INFO("{} folder from quarn. item_id={}.", "Uncollab", QuarnNativeID(quarn_id, ItemType::FOLDER));
  }
  return result;
}

QuarnResult QuarnFolderRemove::not_implemented(const std::string& quarn_id, const ItemState& /*old_item_state*/) {
  QLOG_WARNING("Removing folder {} that may not be deleted is not implemented here", quarn_id);
  return failure(R::NOT_IMPLEMENTED);
}

AnswerPtr Gen4QuarnFolderRemove::get_user_consent(const ItemState& old_item_state) {
  return oracle().ask(
      std::make_shared<const UserMessage>(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), folder_name(old_item_state)));
}

QuarnFolderRemove::NamedAction Gen4QuarnFolderRemove::action_for_undeletable_folder(std::string_view /*flavor*/) {
  return {[this](const std::string& id, const ItemState& state) { return unsync(id, state); }, "Unsync"};
}

// decide_undecided of this class returns true, so obtain_consent has a decision before it could
// ask.
AnswerPtr MorvikQuarnFolderRemove::get_user_consent(const ItemState& /*old_item_state*/) {
  quarn_assert(false, "This should never be called in Quarn For Desktop. No user consent needed for deletion");
  return nullptr;
}

QuarnFolderRemove::NamedAction MorvikQuarnFolderRemove::action_for_undeletable_folder(std::string_view flavor) {
  if (flavor == FolderFlavor::NON_OWNER_COLLAB_ROOT_FOLDER) {
    return {[this](const std::string& id, const ItemState& state) { return uncollaborate(id, state); },
            "Uncollaborate"};
  }
  // Reached, for example, by [false, "PRIVATE"]. The name "Delete" gets into no metric, because
  // not_implemented always fails and only success is recorded.
  return {[this](const std::string& id, const ItemState& state) { return not_implemented(id, state); }, "Delete"};
}

}  // namespace quarn
