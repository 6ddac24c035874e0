// Removal of a cloud folder whose local copy the user deleted. Deleting a folder on the service
// deletes it for every collaborator, so the removal chooses between deleting it on the service,
// unsyncing it (the service keeps it, this computer stops syncing it) and, in the drive mode,
// withdrawing the user's own collaboration. The folder's state on the service decides where it
// can; otherwise the user is asked through the question broker, and the removal fails with
// USER_CONSENT_REQUIRED until the answer is there. The answer travels with the DELETE event
// between retries (the caller stores it through the callback it passes), so the question is asked
// once per event.
//
//   Gen4QuarnFolderRemove remover(quarn_api, extract_item, SyncOracle::get_shared_instance());
//   QuarnResult r = remover.remove_folder(folder_id, *old_item_state, event_answer, store_answer);
//
// The consent answer holds a pair [ok to delete, FolderFlavor value] when the folder's state
// decided, or the user's plain boolean (true: delete).
//
// Mode leaves: `Gen4QuarnFolderRemove` asks the user and unsyncs what may not be deleted;
// `MorvikQuarnFolderRemove` never asks (an undecided folder is deleted), withdraws the user's
// collaboration of a foreign top-level folder and answers NOT_IMPLEMENTED for any other folder it
// may not delete. A successful delete or unsync posts RemoveFolderNotification.
//
// Made by the cloud sync API, which outlives nothing it hands over: the facade and the broker must
// outlive the remover. Stateless; any executor thread may call it at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_utils/enum.h"
#include "oracle/oracle.h"
#include "oracle/question.h"
#include "sync/core/item_state.h"
#include "sync/core/quarn_result.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"

namespace quarn {

// What kind of folder is being removed; the values are metric tags.
QUARN_ENUM(FolderFlavor, std::string_view, (PRIVATE_FOLDER, "PRIVATE"),
           (NON_OWNER_COLLAB_ROOT_FOLDER, "NON_OWNER_COLLAB_ROOT"), (OTHER_COLLAB_FOLDER, "OTHER_COLLAB"));

class QuarnFolderRemove {
 public:
  // The service item of a successful result; QuarnAPIFailure for an answer that holds no usable item.
  using ExtractItem = std::function<nlohmann::json(const QuarnResult&)>;
  using SetConsent = std::function<void(AnswerPtr)>;
  // The last-sync item store's state of a cloud item; none for an item the client never synced.
  using LastSynced = std::function<std::shared_ptr<const ItemState>(const ItemID&)>;

  static constexpr std::string_view kMetricModule = "quarn_folder_remove";

  QuarnFolderRemove(QuarnServerAPI& quarn_api, ExtractItem extract_item, Oracle& oracle);
  virtual ~QuarnFolderRemove() = default;
  QuarnFolderRemove(const QuarnFolderRemove&) = delete;
  QuarnFolderRemove& operator=(const QuarnFolderRemove&) = delete;

  // `item_id` is (service id, FOLDER); `consent` the answer the event holds (none on the first
  // attempt); `set_consent` stores a new one on the event. The result of the action, the failed
  // folder-information result, or USER_CONSENT_REQUIRED, TRANSIENT_ERROR, NOT_IMPLEMENTED or
  // UNEXPECTED_ERROR. Raises QuarnAPIFailure only for an answer of the service it cannot read.
  // With `last_synced`, a delete first lists the folder's tree: when the service holds an item the
  // client never synced (or a file whose content changed since), only what was synced goes, and
  // the folder stays with the rest (FOLDER_NOT_EMPTY), so that nobody's new file is lost.
  QuarnResult remove_folder(const QuarnItemID& item_id, const ItemState& old_item_state, const AnswerPtr& consent,
                            const SetConsent& set_consent, const LastSynced& last_synced = {});

 protected:
  using Action = std::function<QuarnResult(const std::string& quarn_id, const ItemState& old_item_state)>;
  struct NamedAction {
    Action action;
    std::string name;
  };

  // Asks the user whether the folder may be deleted; the answer fills in later.
  virtual AnswerPtr get_user_consent(const ItemState& old_item_state) = 0;
  // What to do with a folder that may not be deleted.
  virtual NamedAction action_for_undeletable_folder(std::string_view folder_flavor) = 0;
  // What an undecided folder becomes: none (ask the user) or a decision.
  virtual std::optional<bool> decide_undecided() const { return std::nullopt; }

  QuarnResult recursive_delete(const std::string& quarn_id, const ItemState& old_item_state);
  // The whole folder when the service holds only what was synced, else only the synced part.
  QuarnResult delete_synced(const std::string& quarn_id, const ItemState& old_item_state, const LastSynced& last_synced);
  QuarnResult unsync(const std::string& quarn_id, const ItemState& old_item_state);
  QuarnResult uncollaborate(const std::string& quarn_id, const ItemState& old_item_state);
  QuarnResult not_implemented(const std::string& quarn_id, const ItemState& old_item_state);

  Oracle& oracle() const { return oracle_; }

 private:
  // The consent decided by the folder's state, the user's pending answer, or a failed result.
  std::variant<AnswerPtr, QuarnResult> obtain_consent(const std::string& quarn_id, const ItemState& old_item_state);
  // Removes the synced part of the folder's tree on the service and answers whether the folder
  // holds only synced items (then nothing below it was removed: it can go whole), or a failure.
  std::variant<bool, QuarnResult> delete_synced_contents(const std::string& folder_id, const LastSynced& last_synced);

  QuarnServerAPI& quarn_api_;
  ExtractItem extract_item_;
  Oracle& oracle_;
};

class Gen4QuarnFolderRemove final : public QuarnFolderRemove {
 public:
  using QuarnFolderRemove::QuarnFolderRemove;

 protected:
  AnswerPtr get_user_consent(const ItemState& old_item_state) override;
  NamedAction action_for_undeletable_folder(std::string_view folder_flavor) override;
};

class MorvikQuarnFolderRemove final : public QuarnFolderRemove {
 public:
  using QuarnFolderRemove::QuarnFolderRemove;

 protected:
  // Never asked: AssertionError.
  AnswerPtr get_user_consent(const ItemState& old_item_state) override;
  NamedAction action_for_undeletable_folder(std::string_view folder_flavor) override;
  std::optional<bool> decide_undecided() const override { return true; }
};

}  // namespace quarn
