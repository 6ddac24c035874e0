// Removal of cloud folders against the loopback service: each way the folder's state decides, the
// question to the user answered by a scripted answerer between two attempts of the same event, a
// saved "Always delete", and the drive mode's withdrawal of a collaboration.
#include "sync/fs_sync_api/quarn_folder_remove.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oracle/answerers.h"
#include "oracle_messages/message_prototypes.h"
#include "oracle_messages/user_message.h"
#include "support/notification_recorder.h"
#include "support/recording_app_metric_sink.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/fs_sync_api/quarn_fs_sync_api.h"
#include "sync/fs_sync_api/quarn_sync_api_fixture.h"
#include "sync/fs_sync_api/remove_folder_notification.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using test_support::json_answer;
using test_support::NotificationRecorder;
using R = SyncFailureReason;
using json = nlohmann::json;

// Takes every user question and keeps it for the test to answer, as a dialog would.
class ScriptedAnswerer final : public QuestionTypeBasedAnswerer<UserMessage> {
 public:
  // The answer is shared with the side that asked, so a result set here later reaches the holder
  // of the same pointer.
  struct Asked {
    std::shared_ptr<const UserMessage> question;
    AnswerPtr answer;
  };
  // Returns a copy taken under the lock, so a test can walk the list while another question
  // arrives.
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Chooses the response of that text for the first question.
  void choose(const std::string& response_text) {
    // at(0) throws when nothing has been asked yet, so a row that names a response must have
    // raised its question by then.
    const Asked first = asked().at(0);
    for (const auto& response : first.question->responses()) {
      if (response.text == response_text) return first.answer->set_result(response.value());
    }
    // Reached only when no response has that text. FAIL() returns from this method alone, so the
    // calling row carries on and reports its later mismatches too.
    FAIL() << "no response " << response_text;
  }

 protected:
  // Records the question and returns without setting a result, which leaves the question open.
  // That is what makes the first attempt end in USER_CONSENT_REQUIRED.
  void _attempt_to_answer(const std::string&, const QuestionPtr& question, const AnswerPtr& answer) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({std::dynamic_pointer_cast<const UserMessage>(question), answer});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Asked> asked_;
};

enum class Mode { GEN4, DRIVE };

// One event and its expected course. The length of reasons sets how many times the event is
// attempted, and its last entry decides whether a metric must have been recorded. A row without a
// check is judged by its reasons and by the common expectations of the loop.
struct Row {
  std::string name;
  Mode mode = Mode::GEN4;
  // Makes the folder (as the service holds it, with any faults) and returns its id.
  std::function<QuarnItemID(test_support::QuarnSyncAPITest&)> setup;
  std::vector<std::string_view> reasons;  // of each attempt of the one event
  std::string user_response = {};         // chosen after the first attempt, when asked
  bool saved_always_delete = false;
  std::function<void(test_support::QuarnSyncAPITest&, const QuarnItemID&,
                     const std::vector<RemoveFolderNotification>&)>
      check = {};
};

class QuarnFolderRemoveTest : public test_support::QuarnSyncAPITest {
 public:
  // Builds a folder answer owned by alice and placed in folder "0". The two flags are the inputs
  // that steer the removal, so a row can claim a state that differs from what the service really
  // holds.
  json folder_info(const QuarnItemID& id, bool has_collaborations, bool can_delete) {
    return {{"type", "folder"},
            {"id", id.quarn_id},
            {"has_collaborations", has_collaborations},
            {"parent", {{"type", "folder"}, {"id", "0"}}},
            {"owned_by", {{"type", "user"}, {"id", std::to_string(alice)}}},
            {"permissions", {{"can_delete", can_delete}}}};
  }
  // Overrides what a GET of this folder returns, while other requests still reach the service's
  // own data. It has to be called from a row's setup, because the loop clears all faults just
  // before that.
  void serve_info(const QuarnItemID& id, json info) {
    service->add_fault(json_answer("GET", "/2.0/folders/" + id.quarn_id, 200, std::move(info), false, -1));
  }
  bool is_synced(const QuarnItemID& id, local_service::Id user) {
    // Any state other than "not_synced" counts as synced, so this also holds for a folder that is
    // synced just in part.
    return service->state().items().folder_sync_state(user, numeric(id)) != "not_synced";
  }
};

TEST_F(QuarnFolderRemoveTest, EachWayOfRemovingAFolder) {
  const std::vector<Row> table = {
      {"a private folder the user may delete is deleted without a question", Mode::GEN4,
       [](auto& t) { return t.folder_id(t.service->create_folder(t.alice, 0, "Private")); },
       {R::NONE}, "", false,
       [](auto& t, const QuarnItemID&, const auto& notifications) {
         EXPECT_FALSE(t.service->find(t.alice, "Private").has_value());
         ASSERT_EQ(notifications.size(), 1u);
         EXPECT_EQ(notifications[0], RemoveFolderNotification("Private", false));
         const auto deletes = static_cast<QuarnFolderRemoveTest&>(t).requests_to("DELETE", "/2.0/folders/");
         ASSERT_EQ(deletes.size(), 1u);
         // The request has to ask for a recursive delete, since a folder may still hold items when
         // it is removed.
         EXPECT_EQ(deletes[0].param("recursive"), "true");
       }},
      {"a private folder the user may not delete is unsynced", Mode::GEN4,
       [](auto& t) {
         auto& self = static_cast<QuarnFolderRemoveTest&>(t);
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Kept"));
         // Alice owns the folder in the service, so the missing right to delete exists in this
         // answer alone. It replaces the folder information that the removal decides on.
         self.serve_info(id, self.folder_info(id, false, false));
         return id;
       },
       {R::NONE}, "", false,
       [](auto& t, const QuarnItemID& id, const auto& notifications) {
         auto& self = static_cast<QuarnFolderRemoveTest&>(t);
         // Unsyncing keeps the folder in the cloud: it can still be found by name, and just its
         // sync state for alice has changed.
         EXPECT_TRUE(t.service->find(t.alice, "Kept").has_value());
         EXPECT_FALSE(self.is_synced(id, t.alice));
         ASSERT_EQ(notifications.size(), 1u);
         EXPECT_EQ(notifications[0], RemoveFolderNotification("Kept", true));
       }},
      {"in the drive mode that folder is not implemented", Mode::DRIVE,
       [](auto& t) {
         auto& self = static_cast<QuarnFolderRemoveTest&>(t);
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Kept2"));
         self.serve_info(id, self.folder_info(id, false, false));
         return id;
       },
       {R::NOT_IMPLEMENTED}, "", false,
       [](auto& t, const QuarnItemID& id, const auto& notifications) {
         // The same inputs as in the row before give NOT_IMPLEMENTED here, and the folder must be
         // left as it was: still synced, with no notification sent.
         EXPECT_TRUE(static_cast<QuarnFolderRemoveTest&>(t).is_synced(id, t.alice));
         EXPECT_TRUE(notifications.empty());
       }},
      {"a collaborated folder of the user's own asks once; Unsync unsyncs it", Mode::GEN4,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Shared"));
         t.service->collaborate(t.alice, t.numeric(id), t.bob);
         return id;
       },
       {R::USER_CONSENT_REQUIRED, R::NONE}, "Unsync", false,
       [](auto& t, const QuarnItemID& id, const auto& notifications) {
         auto& self = static_cast<QuarnFolderRemoveTest&>(t);
         EXPECT_FALSE(self.is_synced(id, t.alice));
         // Bob's view is checked as well, because an unsync by the owner must not take the folder
         // away from the people it is shared with.
         EXPECT_TRUE(t.service->find(t.bob, "Shared").has_value());
         ASSERT_EQ(notifications.size(), 1u);
         EXPECT_EQ(notifications[0], RemoveFolderNotification("Shared", true));
       }},
      {"the same folder with Delete chosen is deleted", Mode::GEN4,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Shared2"));
         t.service->collaborate(t.alice, t.numeric(id), t.bob);
         return id;
       },
       {R::USER_CONSENT_REQUIRED, R::USER_CONSENT_REQUIRED, R::NONE}, "Delete", false,
       [](auto& t, const QuarnItemID&, const auto& notifications) {
         EXPECT_FALSE(t.service->find(t.alice, "Shared2").has_value());
         ASSERT_EQ(notifications.size(), 1u);
         EXPECT_FALSE(notifications[0].unsync());
       }},
      {"with Always delete saved, such a folder is deleted at once", Mode::GEN4,
       [](auto& t) {
         // The same kind of folder as in the two rows before, but the saved answer settles the
         // question inside the first attempt, so a single NONE is expected.
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Shared3"));
         t.service->collaborate(t.alice, t.numeric(id), t.bob);
         return id;
       },
       {R::NONE}, "", true,
       [](auto& t, const QuarnItemID&, const auto&) {
         EXPECT_FALSE(t.service->find(t.alice, "Shared3").has_value());
       }},
      {"a folder someone else shared with the user at the top is unsynced", Mode::GEN4,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.bob, 0, "Theirs"));
         t.service->collaborate(t.bob, t.numeric(id), t.alice);
         return id;
       },
       {R::NONE}, "", false,
       [](auto& t, const QuarnItemID& id, const auto& notifications) {
         EXPECT_FALSE(static_cast<QuarnFolderRemoveTest&>(t).is_synced(id, t.alice));
         EXPECT_TRUE(t.service->find(t.bob, "Theirs").has_value());
         ASSERT_EQ(notifications.size(), 1u);
         EXPECT_TRUE(notifications[0].unsync());
       }},
      {"in the drive mode the user's own collaboration of it is withdrawn", Mode::DRIVE,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.bob, 0, "Theirs2"));
         t.service->collaborate(t.bob, t.numeric(id), t.alice);
         return id;
       },
       {R::NONE}, "", false,
       [](auto& t, const QuarnItemID&, const auto& notifications) {
         EXPECT_FALSE(t.service->find(t.alice, "Theirs2").has_value());
         EXPECT_TRUE(t.service->find(t.bob, "Theirs2").has_value());
         // Counts the withdrawals: one DELETE on a collaboration. The folder itself stays with bob
         // and disappears for alice.
         EXPECT_EQ(static_cast<QuarnFolderRemoveTest&>(t).requests_to("DELETE", "/2.0/collaborations/").size(), 1u);
         EXPECT_TRUE(notifications.empty());
       }},
      {"in the drive mode a folder shared through a group is not implemented", Mode::DRIVE,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.bob, 0, "Group's"));
         // Alice gets access as a member of the group, so the collaboration names the group and
         // not her. There is none of her own to withdraw, and the row expects that no DELETE is
         // sent.
         const auto group = t.service->state().accounts().add_group("Team");
         t.service->state().accounts().add_group_member(group, t.alice);
         t.service->state().items().collaborate(t.bob, t.numeric(id), "group", group, "editor");
         return id;
       },
       {R::NOT_IMPLEMENTED}, "", false,
       [](auto& t, const QuarnItemID&, const auto&) {
         EXPECT_TRUE(t.service->find(t.alice, "Group's").has_value());
         EXPECT_TRUE(static_cast<QuarnFolderRemoveTest&>(t).requests_to("DELETE", "/2.0/collaborations/").empty());
       }},
      {"in the drive mode collaborations counted as none are readable and empty", Mode::DRIVE,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.bob, 0, "Theirs3"));
         t.service->collaborate(t.bob, t.numeric(id), t.alice);
         // The service does hold alice's collaboration, but this answer counts zero. The listing
         // is well formed and simply has nothing to withdraw, which must give TRANSIENT_ERROR and
         // not a claim of success.
         t.service->add_fault(json_answer("GET", "/2.0/folders/" + id.quarn_id + "/collaborations", 200,
                                          {{"total_count", 0}}, false, -1));
         return id;
       },
       {R::TRANSIENT_ERROR}},
      {"in the drive mode an undecided folder is deleted without a question", Mode::DRIVE,
       [](auto& t) {
         // The folder is alice's own and shared with bob, the case that raises a question in the
         // other mode. Here one attempt deletes it, and it is gone for bob too.
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Mine"));
         t.service->collaborate(t.alice, t.numeric(id), t.bob);
         return id;
       },
       {R::NONE}, "", false,
       [](auto& t, const QuarnItemID&, const auto&) { EXPECT_FALSE(t.service->find(t.bob, "Mine").has_value()); }},
      {"a folder already gone", Mode::GEN4,
       [](auto& t) {
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Gone"));
         t.service->trash(t.alice, t.numeric(id));
         return id;
       },
       {R::ITEM_DELETED}},
      {"folder information without its permissions", Mode::GEN4,
       [](auto& t) {
         auto& self = static_cast<QuarnFolderRemoveTest&>(t);
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Odd"));
         json info = self.folder_info(id, false, true);
         // Removes the whole permissions object, while the next row keeps the object and leaves
         // out can_delete. Both must fail with UNEXPECTED_ERROR, so a missing right is never read
         // as a yes or a no.
         info.erase("permissions");
         self.serve_info(id, info);
         return id;
       },
       {R::UNEXPECTED_ERROR}},
      {"permissions without can_delete", Mode::GEN4,
       [](auto& t) {
         auto& self = static_cast<QuarnFolderRemoveTest&>(t);
         const auto id = t.folder_id(t.service->create_folder(t.alice, 0, "Odd2"));
         json info = self.folder_info(id, false, true);
         info["permissions"] = {{"can_rename", true}};
         self.serve_info(id, info);
         return id;
       },
       {R::UNEXPECTED_ERROR}},
  };

  // The rows share one service and one account, and just requests, faults and finished transaction
  // items are cleared between them. Folders of earlier rows stay, so every row needs a folder name
  // of its own.
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    service->clear_requests();
    service->clear_faults();
    auto metrics = std::make_shared<test_support::RecordingAppMetricSink>();
    set_app_metric_sink(metrics);
    // A new oracle for each row keeps a saved answer or an open question of one row from settling
    // the next.
    Oracle row_oracle;
    auto answerer = std::make_shared<ScriptedAnswerer>();
    row_oracle.register_answerer(answerer);
    if (row.saved_always_delete) {
      const auto& prototype = MessagePrototypes::UNSYNC_OR_DELETE_FOLDER();
      // Stands for the saved choice: it answers this message with the prototype's suppression
      // result. The scripted answerer is registered as well, and the row expects it to have been
      // asked nothing.
      row_oracle.register_answerer(
          std::make_shared<AutoAnswerer>(prototype.user_message_id, *prototype.suppression_result));
    }
    auto server_api = make_server_api();
    Gen4QuarnFSSyncAPI sync_api("quarn_3", server_api, root(), row_oracle, transaction);
    // The drive mode's remover is called directly and not through delete_item(). It is handed a
    // reference to the server API, which the shared pointer above keeps alive for the whole row.
    MorvikQuarnFolderRemove drive_remover(*server_api, &QuarnFSSyncAPI::get_item_from_result, row_oracle);
    // Setup runs after the faults were cleared, so those it adds stay in force for the attempts
    // below.
    const QuarnItemID folder = row.setup(*this);
    // The name is read from the service by id. This also has to work for the row whose folder was
    // trashed in setup, as the item is dereferenced without a check.
    const auto old_state = synced_state(folder, service->state().items().find_item(numeric(folder))->name);
    NotificationRecorder<RemoveFolderNotification> notifications;

    // Carries the open answer from one attempt to the next, as a retried event does. The callback
    // fills it when a question is asked, and the following attempt gets it back and so need not
    // ask again.
    AnswerPtr consent;  // what the event holds between attempts
    auto store_consent = [&consent](AnswerPtr answer) { consent = std::move(answer); };
    for (std::size_t attempt = 0; attempt < row.reasons.size(); ++attempt) {
      SCOPED_TRACE(attempt);
      std::string_view reason;
      if (row.mode == Mode::GEN4) {
        const FSAPIResult result = sync_api.delete_item({.item_id = folder,
                                                         .old_item_state = old_state,
                                                         .has_user_consent_to_delete_folder = consent,
                                                         .set_has_user_consent_to_delete_folder_callback = store_consent});
        reason = result.failure_reason();
        if (!result.succeeded()) {
          EXPECT_EQ(result.failure_source_fs_name(), "Quarn");
        }
      } else {
        reason = drive_remover.remove_folder(folder, *old_state, consent, store_consent).failure_reason();
      }
      EXPECT_EQ(reason, row.reasons[attempt]);
      EXPECT_TRUE(activity.in_progress_items().empty()) << "a transaction key was left pending";
      // Gives the response just before the last attempt. With two reasons that is after attempt 0.
      // With three it is after attempt 1, so attempt 1 finds the question still open and must
      // again report USER_CONSENT_REQUIRED without asking a second time.
      if (attempt + 2 == row.reasons.size() && !row.user_response.empty()) answerer->choose(row.user_response);
    }
    EXPECT_EQ(answerer->asked().size(), row.user_response.empty() ? 0u : 1u) << "asked once per event, or never";
    if (!row.user_response.empty()) {
      EXPECT_EQ(answerer->asked()[0].question->title(),
                UserMessage(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), old_state->name().value()).title());
    }
    // A last reason of NONE means that the folder was deleted, unsynced or withdrawn, and each of
    // these must leave a DELETE_FOLDER_FLAVOR metric.
    if (row.reasons.back() == R::NONE) {
      bool recorded = false;
      for (const auto& metric : metrics->metrics()) recorded |= metric.metric_type == "DELETE_FOLDER_FLAVOR";
      EXPECT_TRUE(recorded);
    }
    if (row.check) row.check(*this, folder, notifications.received());
    activity.clear_completed_and_canceled_items();
  }
  // The sink is set globally, so it is taken out again to keep later tests from recording into the
  // last row's sink.
  set_app_metric_sink(nullptr);
}

}  // namespace
}  // namespace quarn
