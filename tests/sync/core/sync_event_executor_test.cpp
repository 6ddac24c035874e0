/*
 * Runs single sync events through the executor and checks what each does to the target side, the
 * source side and the store of last synced items. The harness supplies two in-memory sides that
 * log their operations and can be told to fail, and execute_now returns the event's result
 * directly to the test. A test typically prepares the sides, and where needed a stored pair, then
 * builds an event from an item's current state. Besides the failure reason, the tests look at the
 * operation logs, since several failures must be found before either side is touched.
 */
#include "sync/core/sync_event_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/configuration_fixture.h"
#include "support/engine_harness.h"
#include "support/last_sync_store_samples.h"
#include "sync/core/sync_failure_reason.h"
#include "util/sync_event_type.h"

namespace quarn {
namespace {

using test_support::EngineHarness;
using test_support::kLocal;
using test_support::kQuarn;
using test_support::MemorySide;
using R = SyncFailureReason;

// One event at a time, run on the test's thread as an executor runs it.
class SyncEventExecutorTest : public test_support::ConfigurationTest {
 protected:
  // Must be declared before the two references below, which are bound to its sides when the
  // fixture is constructed.
  EngineHarness engine_;
  MemorySide& local_ = engine_.local();
  MemorySide& quarn_ = engine_.quarn();
};

// The file's parent exists locally but has no stored counterpart, so there is no place on the
// target to create it in. That is settled before the content is read, hence both logs stay empty.
TEST_F(SyncEventExecutorTest, ACreateWhoseParentHasNoMappingFailsWithoutCallingTheTarget) {
  const ItemID folder = local_.add_folder(local_.root_id(), "dir");  // never synced
  const auto event = SyncEvent::create(kLocal, SyncEventType::CREATE, local_.state_of(local_.add_file(folder, "a", "x")));
  const auto result = engine_.execute_now(event);
  EXPECT_EQ(result->failure_reason(), R::PARENT_ITEM_DELETED);
  EXPECT_TRUE(quarn_.operations().empty());
  EXPECT_TRUE(local_.operations().empty());  // nor read the source
}

TEST_F(SyncEventExecutorTest, AFailedContentReadBecomesTheResultOfTheCreate) {
  struct Case {
    std::string_view read_failure;
    std::string_view expected;
  };
  // The read fails on the source, which is the opposite side as seen from the target, so deleted
  // and not-found turn into their OPPOSITE_ forms. An unexpected error is reported as a missing
  // opposite item too, while rate limit and communication errors keep their reason.
  for (const Case& c : std::vector<Case>{{R::ITEM_DELETED, R::OPPOSITE_ITEM_DELETED},
                                         {R::ITEM_NOT_FOUND, R::OPPOSITE_ITEM_NOT_FOUND},
                                         {R::UNEXPECTED_ERROR, R::OPPOSITE_ITEM_NOT_FOUND},
                                         {R::RATE_LIMIT, R::RATE_LIMIT},
                                         {R::COMMUNICATION_ERROR, R::COMMUNICATION_ERROR}}) {
    SCOPED_TRACE(std::string(c.read_failure));
    // The sides live through the whole loop, so every round needs its own file name; it also lets
    // the find below speak for this round alone.
    const std::string name = "f-" + std::string(c.read_failure);
    // Arranged before the event runs, because execute_now performs the read within the call.
    local_.fail_next("read", name, c.read_failure);
    const auto event =
        SyncEvent::create(kLocal, SyncEventType::CREATE, local_.state_of(local_.add_file(local_.root_id(), name, "x")));
    const auto result = engine_.execute_now(event);
    EXPECT_EQ(result->failure_reason(), c.expected);
    EXPECT_FALSE(quarn_.find(name).has_value());  // nothing was created
  }
}

TEST_F(SyncEventExecutorTest, AFileCreateCarriesTheSourceContentAndIsStoredAsAPair) {
  const auto event = SyncEvent::create(kLocal, SyncEventType::CREATE,
                                       local_.state_of(local_.add_file(local_.root_id(), "a.txt", "hello")));
  const auto result = engine_.execute_now(event);
  EXPECT_EQ(result->failure_reason(), R::NONE);
  EXPECT_EQ(quarn_.tree(), (std::vector<std::string>{"a.txt=hello"}));
  // The content is read from the source exactly once.
  EXPECT_EQ(local_.operations(), (std::vector<std::string>{"read a.txt"}));
  // Looking up the opposite by the source's id succeeds only if the create was stored as a pair,
  // which later events for this file rely on.
  EXPECT_NE(engine_.last_sync_item_store().get_opposite_item_state_by_item_id(kLocal, *event->source_item_id()), nullptr);
}

TEST_F(SyncEventExecutorTest, ARepeatedCloudCreateOfAKnownFileIsANoOpThatLeavesTheStore) {
  // Both sides already hold the file, paired (the first CREATE of a create-create merge).
  const ItemID file = quarn_.add_file(quarn_.root_id(), "a.txt", "x");
  const ItemID local_file = local_.add_file(local_.root_id(), "a.txt", "x");
  const auto& quarn_id = std::get<QuarnItemID>(file);
  test_support::persist_synced_pair(engine_.last_sync_item_store(), kLocal, kQuarn, std::get<LocalItemID>(local_file),
                                    LocalNativeID{5001, 0, 1}, 0, "a.txt", quarn_id.quarn_id, "0", ItemType::FILE);
  // Taken after the pair is stored, so the comparison at the end shows that the repeated create
  // neither added a row nor removed one.
  const auto before = engine_.last_sync_item_store().get_synced_item_count();
  const auto result = engine_.execute_now(SyncEvent::create(kQuarn, SyncEventType::CREATE, quarn_.state_of(file)));
  EXPECT_EQ(result->failure_reason(), R::NONE);
  // The existing pair is enough to answer the event: no second "a.txt" is made and the content is
  // not written again.
  EXPECT_TRUE(local_.operations().empty());
  EXPECT_EQ(local_.tree(), (std::vector<std::string>{"a.txt=x"}));
  EXPECT_EQ(engine_.last_sync_item_store().get_synced_item_count(), before);
}

TEST_F(SyncEventExecutorTest, ACreateWhoseCounterpartTheTargetNoLongerKnowsFailsForNow) {
  const ItemID file = local_.add_file(local_.root_id(), "a.txt", "x");
  // Stored as paired with cloud item "gone", which the cloud side's shadow no longer holds.
  test_support::persist_synced_pair(engine_.last_sync_item_store(), kLocal, kQuarn, std::get<LocalItemID>(file),
                                    LocalNativeID{5001, 0, 1}, 0, "a.txt", "gone", "0", ItemType::FILE);
  const auto result = engine_.execute_now(SyncEvent::create(kLocal, SyncEventType::CREATE, local_.state_of(file)));
  // The store and the target's shadow disagree about "gone", and the reason is a transient one
  // instead of a second cloud file being created.
  EXPECT_EQ(result->failure_reason(), R::TRANSIENT_ERROR);
  EXPECT_TRUE(quarn_.operations().empty());
}

TEST_F(SyncEventExecutorTest, ARecursiveDeleteNeverReachesTheTarget) {
  const ItemID file = local_.add_file(local_.root_id(), "a.txt", "x");
  SyncEvent::Options options;
  // A DELETE describes an item by where it was, so the old location and native id are passed along
  // with the state.
  options.old_location = ItemLocation{local_.root_id(), std::string("a.txt")};
  options.old_native_id = local_.native_id_for_item_id(file);
  const auto event = SyncEvent::create(kLocal, SyncEventType::DELETE, local_.state_of(file), std::move(options));
  // The mark has to be set before execution; the event then succeeds without an operation on the
  // target.
  event->mark_as_recursive_delete();
  const auto result = engine_.execute_now(event);
  EXPECT_EQ(result->failure_reason(), R::NONE);
  EXPECT_TRUE(quarn_.operations().empty());
}

TEST_F(SyncEventExecutorTest, AnEditReplaysOnTheSyncedCounterpart) {
  const ItemID file = local_.add_file(local_.root_id(), "a.txt", "one");
  // This create is what stores the pair. The edit below finds its cloud counterpart through it, so
  // the test cannot go on if it fails.
  ASSERT_EQ(engine_.execute_now(SyncEvent::create(kLocal, SyncEventType::CREATE, local_.state_of(file)))->failure_reason(),
            R::NONE);
  // Changed before state_of is called for the edit, so the event carries the state after the
  // change.
  local_.set_content(file, "two");
  SyncEvent::Options edit;
  edit.old_native_id = local_.native_id_for_item_id(file);
  ASSERT_EQ(engine_.execute_now(SyncEvent::create(kLocal, SyncEventType::EDIT, local_.state_of(file), std::move(edit)))
                ->failure_reason(),
            R::NONE);
  EXPECT_EQ(quarn_.tree(), (std::vector<std::string>{"a.txt=two"}));
}

// Stored data that no event can reconcile fails the event; it never ends the program.
TEST_F(SyncEventExecutorTest, AnEditWhoseStoredCounterpartIsAFolderFailsWithoutCallingTheTarget) {
  const ItemID file = local_.add_file(local_.root_id(), "a.txt", "two");
  const ItemID folder = quarn_.add_folder(quarn_.root_id(), "a.txt");
  // The last two arguments give the two sides different types, a local file paired with a cloud
  // folder, so there is nothing the file's new content could be written to.
  test_support::persist_synced_pair(engine_.last_sync_item_store(), kLocal, kQuarn, std::get<LocalItemID>(file),
                                    std::get<LocalNativeID>(*local_.native_id_for_item_id(file)), 0, "a.txt",
                                    std::get<QuarnItemID>(folder).quarn_id, "0", ItemType::FILE, ItemType::FOLDER);
  SyncEvent::Options edit;
  edit.old_native_id = local_.native_id_for_item_id(file);
  const auto result =
      engine_.execute_now(SyncEvent::create(kLocal, SyncEventType::EDIT, local_.state_of(file), std::move(edit)));
  EXPECT_EQ(result->failure_reason(), R::UNEXPECTED_ERROR);
  EXPECT_TRUE(quarn_.operations().empty());
  EXPECT_TRUE(local_.operations().empty()) << "nor read the source";
}

// A cloud folder is created locally while the store already ties it to another local item. Storing
// the new pair would contradict the existing rows, so the event fails and the conflicting rows are
// removed.
TEST_F(SyncEventExecutorTest, ACreateWhoseItemsTheStorePairsOtherwiseFailsAndLeavesNeitherPaired) {
  struct Case {
    std::string_view name;
    bool new_local_item_has_a_stale_pair;  // else the store holds the cloud item's row only
  };
  LastSyncItemStore& store = engine_.last_sync_item_store();
  for (const Case& c : std::vector<Case>{{"both rows stored, paired with others", true},
                                         {"the cloud row stored, paired with another", false}}) {
    SCOPED_TRACE(std::string(c.name));
    // The bool prints as 1 or 0, giving "docs-1" and "docs-0". Both rounds share the same sides
    // and store, so the names must differ.
    const std::string folder_name = "docs-" + std::to_string(c.new_local_item_has_a_stale_pair);
    const ItemID other = local_.add_file(local_.root_id(), "other-" + folder_name, "x");
    const ItemID docs = quarn_.add_folder(quarn_.root_id(), folder_name);
    // A reference into docs, valid as long as docs itself is.
    const std::string& docs_id = std::get<QuarnItemID>(docs).quarn_id;
    // The cloud folder is stored as paired with the other local item; the local create makes the
    // local side's next item.
    test_support::persist_synced_pair(store, kLocal, kQuarn, std::get<LocalItemID>(other),
                                      std::get<LocalNativeID>(*local_.native_id_for_item_id(other)), 0, folder_name, docs_id, "0",
                                      ItemType::FOLDER);
    // The local side numbers its items in sequence, so the folder the event will create is
    // expected to get the id after other. No local item may be added between here and execute_now,
    // or the prediction is off; the ASSERT on find checks it.
    const LocalItemID created = std::get<LocalItemID>(other) + 1;
    // For example, a predicted id of 2 gives the native number 5002.
    const LocalNativeID created_native_id{5000 + static_cast<std::uint64_t>(created), NativeItemType::FOLDER};
    // In the first round the id about to be created already has a row, paired with a cloud item
    // that is neither docs nor present on the cloud side. In the second round only the cloud
    // folder's row stands in the way.
    if (c.new_local_item_has_a_stale_pair) {
      test_support::persist_synced_pair(store, kLocal, kQuarn, created, created_native_id, 0, "old-" + folder_name,
                                        "stale-" + folder_name, "0", ItemType::FOLDER);
    }
    const auto result = engine_.execute_now(SyncEvent::create(kQuarn, SyncEventType::CREATE, quarn_.state_of(docs)));
    EXPECT_EQ(result->failure_reason(), R::UNEXPECTED_ERROR);
    // The folder was created on the local side even though the event is reported as failed; the
    // conflict shows up when the pair is to be stored.
    ASSERT_EQ(local_.find(folder_name), std::optional<ItemID>(LocalItemID(created)));
    // Repaired: neither item is paired any more, and the pair the create made can be stored.
    EXPECT_EQ(store.get_opposite_item_state_by_item_id(kQuarn, docs), nullptr);
    // The item's own row must be gone too, not just its link to a counterpart, since a row left
    // behind could block the pair stored at the end of the round.
    EXPECT_EQ(store.get_item_state_by_item_id(kQuarn, docs), nullptr);
    EXPECT_EQ(store.get_item_state_by_item_id(kLocal, LocalItemID(created)), nullptr);
    EXPECT_NO_THROW(test_support::persist_synced_pair(store, kLocal, kQuarn, created, created_native_id, 0,
                                                      folder_name, docs_id, "0", ItemType::FOLDER));
  }
}

}  // namespace
}  // namespace quarn
