/*
 * Checks how item JSON and lock JSON from the cloud become native states, and which input is
 * refused with which message. The main test runs a table of variants of one valid file item
 * through a plain builder and a gen4 builder, which differ in whether a false synced field counts
 * as deleted. A recording metric sink, installed by the fixture, shows when a missing checksum was
 * replaced. The other tests cover syncability by name, folders, event facts, locks, the root and
 * the error texts.
 */
#include "sync/adapter/quarn_native_state_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "support/configuration_fixture.h"
#include "support/log_capture.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

using json = nlohmann::json;

// Stores each metric as module:type, so that a test can compare the full sequence in one go. The
// mutex is mutable because the const reader locks it too, and metrics() returns a copy that later
// records cannot change.
class RecordingSink final : public AppMetricSink {
 public:
  void record_app_metric(const AppMetric& metric) override {
    std::lock_guard lock(mutex_);
    metrics_.push_back(metric.module + ":" + metric.metric_type);
  }
  std::vector<std::string> metrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> metrics_;
};

class QuarnNativeStateBuilderTest : public test_support::ConfigurationTest {
 protected:
  QuarnNativeStateBuilderTest() { set_app_metric_sink(sink_); }
  // The sink is set through a free function and not on the builders, so it must be cleared here or
  // it would stay installed after the test.
  ~QuarnNativeStateBuilderTest() override { set_app_metric_sink(nullptr); }

  // Initialized before the constructor body runs, which is why the body can already install it.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Both builders take folder 0 as the root, so an item with that id is refused.
  QuarnNativeStateBuilder builder_{QuarnNativeID("0", ItemType::FOLDER)};
  Gen4QuarnNativeStateBuilder gen4_builder_{QuarnNativeID("0", ItemType::FOLDER)};
};

// A complete live file that builds without error; the cases change a field or two of it. Its
// sequence id is the string 5, while other cases pass a number, so both forms are covered.
json file_item() {
  return json{{"id", "11"},   {"type", "file"},        {"name", "a.txt"},        {"sha1", std::string(40, 'a')},
              {"size", 7},    {"sequence_id", "5"},    {"parent", {{"id", "3"}}}, {"owned_by", {{"id", "42"}}}};
}

// Takes the item by value, so each call gives a changed copy and calls can be nested. A discarded
// value erases the key, whereas nullptr stores a JSON null; the builder is tested with both a
// missing and a null field.
json with(json item, const std::string& key, const json& value) {
  if (value.is_discarded()) {
    item.erase(key);
  } else {
    item[key] = value;
  }
  return item;
}
const json kRemove = json::value_t::discarded;

TEST_F(QuarnNativeStateBuilderTest, ServerItemsBecomeStatesOrExactErrors) {
  struct Case {
    std::string what;
    json item;
    bool gen4 = false;
    // Expected on success:
    std::optional<std::string> checksum;
    bool deleted = false;
    std::optional<std::string> parent;
    // Matches the sequence id in file_item(), so a case states it only when it differs or when a
    // later field has to be reached.
    std::int64_t sequence_id = 5;
    // Expected on failure:
    std::string error;  // the failure's message
    // Separate from the error text because a web link raises an exception type of its own.
    bool web_link = false;
  };
  const std::string sha1(40, 'a');
  // The values follow the order of the struct's fields, and omitted ones keep their defaults. As
  // an example, a null sha1 with sequence id 123 must give the checksum SEQ123, and an empty sha1
  // with the default id must give SEQ5.
  const std::vector<Case> cases = {
      {"a plain file", file_item(), false, sha1, false, "3"},
      {"null sha1 gets the pseudo checksum", with(with(file_item(), "sha1", nullptr), "sequence_id", 123), false,
       "SEQ123", false, "3", 123},
      {"empty sha1 gets the pseudo checksum", with(file_item(), "sha1", ""), false, "SEQ5", false, "3"},
      {"trashed", with(file_item(), "item_status", "trashed"), false, sha1, true, "3"},
      {"active", with(file_item(), "item_status", "active"), false, sha1, false, "3"},
      {"synced false counts as deleted in the mirror mode",
       with(with(file_item(), "synced", false), "item_status", "active"), true, sha1, true, "3"},
      {"synced false means nothing to the plain builder", with(file_item(), "synced", false), false, sha1, false, "3"},
      {"a live item without parent hangs under -1", with(file_item(), "parent", kRemove), false, sha1, false, "-1"},
      {"a deleted item without parent has none",
       with(with(file_item(), "parent", kRemove), "item_status", "deleted"), false, sha1, true, std::nullopt},
      {"web link", with(file_item(), "type", "web_link"), false, {}, false, {}, 5, "", true},
      {"unknown type", with(file_item(), "type", "document"), false, {}, false, {}, 5,
       "Field 'type' is invalid: Value: document."},
      {"empty type", with(file_item(), "type", ""), false, {}, false, {}, 5, "Field 'type' is invalid: Value: ."},
      {"no id, before the type is looked at", with(with(file_item(), "id", kRemove), "type", "document"), false, {},
       false, {}, 5, "Required field 'id' was not found."},
      {"an id of another type", with(file_item(), "id", 11), false, {}, false, {}, 5,
       "Field 'id' is not of the expected type str. Value: 11."},
      {"no name", with(file_item(), "name", ""), false, {}, false, {}, 5, "Field 'name' is invalid: Value: ."},
      {"no sequence id", with(file_item(), "sequence_id", kRemove), false, {}, false, {}, 5,
       "Required field 'sequence_id' was not found."},
      {"an unknown item status", with(file_item(), "item_status", "lost"), false, {}, false, {}, 5,
       "Field 'item_status' is invalid: Value: lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QuarnNativeStateBuilder& builder = c.gen4 ? gen4_builder_ : builder_;
    if (c.web_link) {
      EXPECT_THROW(builder.build_native_state_from_quarn_item(c.item), WebLinkItemError);
      continue;
    }
    if (!c.error.empty()) {
      // The web link error has its own handler, placed first, so it counts as a wrong outcome even
      // if it can also be caught as the general failure. ADD_FAILURE, unlike FAIL, lets the
      // remaining cases run.
      try {
        builder.build_native_state_from_quarn_item(c.item);
        ADD_FAILURE() << "built";
      } catch (const WebLinkItemError&) {
        ADD_FAILURE() << "web link";
      } catch (const QuarnAPIFailure& failure) {
        EXPECT_EQ(failure.message(), c.error);
        // The failure has to carry the refused item unchanged, so that whoever catches it can see
        // the input.
        EXPECT_EQ(failure.quarn_result(), c.item);
      }
      continue;
    }
    const auto [state, sequence_id] = builder.build_native_state_from_quarn_item(c.item);
    EXPECT_EQ(sequence_id, c.sequence_id);
    EXPECT_EQ(state->checksum(), c.checksum);
    EXPECT_EQ(state->deleted(), c.deleted);
    // A missing parent gives two results: a live item gets the placeholder folder -1, a deleted
    // one gets no parent at all.
    EXPECT_EQ(state->quarn_parent_native_id(),
              c.parent ? std::optional(QuarnNativeID(*c.parent, ItemType::FOLDER)) : std::nullopt);
    EXPECT_EQ(state->quarn_native_id(), QuarnNativeID("11", ItemType::FILE));
    EXPECT_EQ(state->owner_id(), "42");
    EXPECT_EQ(state->size(), 7);
  }
  // Counted over the whole table: only the null and the empty sha1 cases replace a checksum, so
  // there are two entries and none from the refused items.
  EXPECT_EQ(sink_->metrics(), (std::vector<std::string>{"quarn_native_state_builder:OLVEC_MISSING_SHA1",
                                                        "quarn_native_state_builder:OLVEC_MISSING_SHA1"}));
}

TEST_F(QuarnNativeStateBuilderTest, CloudItemsAreJudgedByTheCloudRules) {
  struct Case {
    std::string name;
    std::string syncability, reason;
  };
  // Value and reason are both checked because IGNORABLE comes with two different reasons. The
  // third name holds a single backslash once the escape is read.
  const Case cases[] = {{"a.txt", "SYNCABLE", "SYNCABLE"},
                        {"budget.gsheet", "IGNORABLE", "WEB_ONLY_DOCUMENT"},
                        {"a\\b", "UNSUPPORTED", "UNSUPPORTED_NAME"},
                        {"Thumbs.db", "IGNORABLE", "SYSTEM_ITEM"}};
  for (const Case& c : cases) {
    const auto [state, sequence_id] = builder_.build_native_state_from_quarn_item(with(file_item(), "name", c.name));
    EXPECT_EQ(state->syncability()->value(), c.syncability) << c.name;
    EXPECT_EQ(state->syncability()->reason(), c.reason) << c.name;
  }
}

TEST_F(QuarnNativeStateBuilderTest, FoldersHaveNoContentFieldsAndNoPseudoChecksum) {
  // On a file, this null sha1 with sequence id 9 would give SEQ9 and a metric; on a folder it must
  // give neither.
  const json folder = {{"id", "3"}, {"type", "folder"}, {"name", "Docs"}, {"sha1", nullptr},
                       {"sequence_id", 9}, {"parent", {{"id", "0"}}}};
  const auto [state, sequence_id] = builder_.build_native_state_from_quarn_item(folder);
  EXPECT_EQ(sequence_id, 9);
  EXPECT_EQ(state->checksum(), std::nullopt);
  EXPECT_EQ(state->size(), std::nullopt);
  EXPECT_EQ(state->lock_state(), std::nullopt);
  EXPECT_TRUE(sink_->metrics().empty());
  // Asking a folder for content information throws instead of returning an empty result, so
  // callers have to check the kind of item first.
  EXPECT_THROW(state->content_info(), ValueError);
}

TEST_F(QuarnNativeStateBuilderTest, LiveItemWithoutParentLogsTheEventType) {
  // Created before the build, so that the message logged during it is captured.
  test_support::LogCapture capture;
  builder_.build_native_state_from_quarn_item(with(file_item(), "parent", kRemove),
                                              QuarnItemEventFacts{false, "ITEM_UPLOAD"});
  EXPECT_TRUE(capture.contains("a non-root, non-deleted item 11 does not have a parent in ITEM_UPLOAD event"));
  // The event decides deletion when given.
  const auto [removed, _] = builder_.build_native_state_from_quarn_item(file_item(), QuarnItemEventFacts{true, "X"});
  // file_item() has no item_status, so only the true in the event facts can have made this state
  // deleted.
  EXPECT_TRUE(removed->deleted());
}

TEST_F(QuarnNativeStateBuilderTest, LockedFilesAndLockItems) {
  const json locked = with(file_item(), "lock", {{"id", "L1"}, {"created_by", {{"id", "42"}}}});
  const auto [state, _] = builder_.build_native_state_from_quarn_item(locked);
  EXPECT_EQ(state->lock_state(), (LockState{"L1", "42"}));

  // Destroying a lock needs only the lock id and the file, so a null creator is accepted and the
  // lock's owner stays empty. The same JSON treated as a create event is refused below.
  const json destroy_without_creator = {{"id", "L1"}, {"created_by", nullptr}, {"file", {{"id", "11"}}}};
  const auto destroyed = builder_.build_native_state_from_lock_item(destroy_without_creator,
                                                                    QuarnOlvecLockEventType::LOCK_DESTROY);
  EXPECT_EQ(destroyed->lock_state(), (LockState{"L1", std::nullopt}));
  EXPECT_EQ(destroyed->quarn_native_id(), QuarnNativeID("11", NativeItemType::FILE));
  // The id is typed as a file, yet the state's own item type stays unset when it is built from a
  // lock.
  EXPECT_EQ(destroyed->item_type(), std::nullopt);
  try {
    builder_.build_native_state_from_lock_item(destroy_without_creator, QuarnOlvecLockEventType::LOCK_CREATE);
    FAIL() << "a lock without creator was built";
  } catch (const QuarnAPIFailure& failure) {
    EXPECT_EQ(failure.message(), "Required created_by information is None in Lock event!");
  }
  // A null file does not fail the build. The state comes back without a native id, so callers must
  // test has_native_id() before using it.
  const auto no_file = builder_.build_native_state_from_lock_item(
      {{"id", "L2"}, {"created_by", {{"id", "7"}}}, {"file", nullptr}}, QuarnOlvecLockEventType::LOCK_CREATE);
  EXPECT_FALSE(no_file->has_native_id());
}

TEST_F(QuarnNativeStateBuilderTest, PseudoChecksumsAndTheRoot) {
  EXPECT_EQ(QuarnNativeStateBuilder::build_pseudo_sha1_from_sequence_id(123), "SEQ123");
  EXPECT_TRUE(QuarnNativeStateBuilder::is_pseudo_sha1_from_sequence_id("SEQ123"));
  EXPECT_FALSE(QuarnNativeStateBuilder::is_pseudo_sha1_from_sequence_id(std::string(40, 'a')));
  // No checksum at all is a valid question and counts as not pseudo.
  EXPECT_FALSE(QuarnNativeStateBuilder::is_pseudo_sha1_from_sequence_id(std::nullopt));

  // The root needs no item from the service: the builder makes it from the id it was constructed
  // with.
  const auto root = builder_.root_native_state();
  EXPECT_TRUE(root->is_root());
  EXPECT_EQ(root->owner_id(), "0");
  EXPECT_EQ(root->checksum(), "");
  // Folder 5 is not the root, and asking for it this way fails an assertion instead of raising an
  // API failure.
  EXPECT_THROW(builder_.native_state(QuarnNativeID("5", ItemType::FOLDER), std::nullopt), AssertionError);
  // The service cannot change the root: an item for it is refused like any unusable item.
  EXPECT_THROW(builder_.build_native_state_from_quarn_item(
                   with(with(file_item(), "id", "0"), "type", "folder")),
               QuarnAPIFailure);
}

TEST_F(QuarnNativeStateBuilderTest, FailureText) {
  // The text includes the item as compact JSON, so a log of what() alone shows which input was
  // refused.
  EXPECT_EQ(std::string(QuarnAPIFailure(json{{"a", 1}}, "bad").what()), R"(QuarnAPIFailure message: bad, quarn_result: {"a":1})");
  EXPECT_EQ(std::string(WebLinkItemError(json{{"a", 1}}).what()), R"(WebLinkItemError quarn_result: {"a":1})");
}

}  // namespace
}  // namespace quarn
