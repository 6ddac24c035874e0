// The typed events of the feed: what each class accepts, the fields and derived properties it
// reads from the entry, which events can change the root folder, equality and feed times.
#include "sync/scanner/quarn/quarn_olvec_event.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "support/log_capture.h"
#include "sync/core/quarn_server_values.h"

namespace quarn {
namespace {

using nlohmann::json;
using test_support::LogCapture;

// The baseline item the tests vary: active, with parent 7 and owner 100, the user the access
// checks ask about. The sequence id is text on purpose, since events have to read "3" as the
// number 3.
json item_source(std::string type = "file") {
  return {{"type", std::move(type)},
          {"id", "42"},
          {"sequence_id", "3"},
          {"item_status", "active"},
          {"parent", {{"type", "folder"}, {"id", "7"}}},
          {"owned_by", {{"type", "user"}, {"id", "100"}}}};
}

// Wraps a source into a feed entry. The creation time carries an offset of -08:00, so a correct
// reading gives 15:00 UTC and not 07:00.
json entry(std::string event_type, json source) {
  return {{"type", "event"},
          {"event_id", "e-1"},
          {"event_type", std::move(event_type)},
          {"created_at", "2024-03-05T07:00:00-08:00"},
          {"source", std::move(source)}};
}

// The affected item is nested inside the source, one level deeper than in an item event, and is a
// folder so that it can matter to the root folder.
json collaboration(std::string status = "accepted") {
  return {{"type", "collaboration"}, {"id", "c-9"}, {"status", std::move(status)}, {"item", item_source("folder")}};
}

// One id is text and the other an integer, which lets a single entry check that both read as
// strings.
json membership() {
  return {{"type", "group_membership"}, {"id", "m-1"}, {"user", {{"id", "11"}}}, {"group", {{"id", 22}}}};
}

// A part that is missing or is not a map gives TypeError; a map with a missing or unusable value
// inside gives ValueError. The plain class tolerates an absent source, while the item and
// collaboration classes do not.
TEST(QuarnOlvecEventTest, EachClassAcceptsOnlyItsShapeOfEntry) {
  using Make = std::function<void(json)>;
  // Each maker builds an event and throws it away; only whether the constructor throws is of
  // interest.
  const Make plain = [](json e) { QuarnOlvecEvent{std::move(e)}; };
  const Make item = [](json e) { QuarnItemOlvecEvent{std::move(e)}; };
  const Make collab = [](json e) { QuarnCollabOlvecEvent{std::move(e)}; };
  const Make group = [](json e) { QuarnGroupMembershipOlvecEvent{std::move(e)}; };
  // Takes the entry by value, so the erased key does not affect the caller's copy.
  auto without = [](json e, const char* key) {
    e.erase(key);
    return e;
  };
  // A null value leaves the key in place holding null, which is a different input from a key that
  // was erased.
  auto with_source_member = [](json e, const char* key, json value) {
    e["source"][key] = std::move(value);
    return e;
  };
  enum class Outcome { ok, type_error, value_error };
  struct Case {
    std::string name;
    Make make;
    json event;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"any event with a source", plain, entry("ITEM_SYNC", item_source()), Outcome::ok},
      {"any event without a source", plain, without(entry("ITEM_SYNC", item_source()), "source"), Outcome::ok},
      {"a list is no entry", plain, json::array({1}), Outcome::type_error},
      {"a source that is no map", plain, entry("ITEM_SYNC", "42"), Outcome::type_error},
      {"no event type", plain, without(entry("ITEM_SYNC", item_source()), "event_type"), Outcome::value_error},
      {"an item event", item, entry("ITEM_MOVE", item_source()), Outcome::ok},
      {"an item event without a source", item, without(entry("ITEM_MOVE", item_source()), "source"),
       Outcome::type_error},
      {"an item event with a bad sequence id", item,
       with_source_member(entry("ITEM_MOVE", item_source()), "sequence_id", "3a"), Outcome::value_error},
      {"a collaboration", collab, entry("COLLAB_ADD_COLLABORATOR", collaboration()), Outcome::ok},
      {"a collaboration of another source type", collab, entry("COLLAB_ADD_COLLABORATOR", item_source()),
       Outcome::value_error},
      {"a collaboration without a source", collab, without(entry("COLLAB_ADD_COLLABORATOR", collaboration()), "source"),
       Outcome::type_error},
      {"a collaboration without its item", collab,
       with_source_member(entry("COLLAB_ADD_COLLABORATOR", collaboration()), "item", nullptr), Outcome::type_error},
      {"a group membership", group, entry("GROUP_ADD_USER", membership()), Outcome::ok},
      {"a group membership of another source type", group, entry("GROUP_ADD_USER", collaboration()),
       Outcome::value_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.outcome) {
      case Outcome::ok:
        EXPECT_NO_THROW(c.make(c.event));
        break;
      case Outcome::type_error:
        EXPECT_THROW(c.make(c.event), TypeError);
        break;
      case Outcome::value_error:
        EXPECT_THROW(c.make(c.event), ValueError);
        break;
    }
  }
}

// Values are read through the class that owns them: the generic accessors give the source's own id
// and type, and the derived ones pick out the parent, owner, user or group.
TEST(QuarnOlvecEventTest, FieldsAreReadFromTheEntry) {
  const QuarnItemOlvecEvent event(entry("ITEM_SYNC", item_source()));
  EXPECT_EQ(event.event_id(), "e-1");
  EXPECT_EQ(event.event_type(), "ITEM_SYNC");
  ASSERT_TRUE(event.created_at().has_value());
  // 07:00 at eight hours behind UTC becomes 15:00.
  EXPECT_EQ(format_olvec_time(*event.created_at()), "2024-03-05T15:00:00");
  EXPECT_EQ(event.source_id(), "42");
  EXPECT_EQ(event.source_type(), "file");
  EXPECT_EQ(event.item_id(), "42");
  EXPECT_EQ(event.item_type(), "file");
  EXPECT_EQ(event.sequence_id(), 3);
  EXPECT_EQ(event.item_parent_id(), "7");
  EXPECT_EQ(event.item_owner_id(), "100");

  const QuarnItemOlvecEvent given(entry("ITEM_SYNC", item_source()), 9);
  EXPECT_EQ(given.sequence_id(), 9) << "a sequence id given at construction replaces the item's";
  QuarnItemOlvecEvent changed(entry("ITEM_SYNC", item_source()));
  // The setter parses like the constructor does, so the text "12" becomes 12, while a value that
  // is no number is refused with ValueError.
  changed.set_sequence_id("12");
  EXPECT_EQ(changed.sequence_id(), 12);
  EXPECT_THROW(changed.set_sequence_id(json::array()), ValueError);

  const QuarnCollabOlvecEvent collab(entry("COLLAB_ADD_COLLABORATOR", collaboration()));
  EXPECT_EQ(collab.collaboration_id(), "c-9");
  EXPECT_EQ(collab.item_type(), "folder") << "the item of a collaboration is its source's item";

  const QuarnGroupMembershipOlvecEvent group(entry("GROUP_ADD_USER", membership()));
  EXPECT_EQ(group.group_membership_id(), "m-1");
  EXPECT_EQ(group.user_id(), "11");
  EXPECT_EQ(group.group_id(), "22") << "an integer id reads as its digits";

  // Unlike a missing event type, these gaps do not stop construction: a null source, a missing
  // event id and an unreadable time each give an empty optional.
  json bare = entry("SOMETHING_NEW", nullptr);
  bare.erase("event_id");
  bare["created_at"] = "not a time";
  const QuarnOlvecEvent plain(bare);
  EXPECT_FALSE(plain.event_id().has_value());
  EXPECT_FALSE(plain.created_at().has_value());
  EXPECT_FALSE(plain.source_id().has_value());
}

TEST(QuarnOlvecEventTest, DeletionAndAccessForTheUser) {
  // A null in the changes means that the key is taken out of the source altogether; other values
  // replace what is there.
  auto source_with = [](json changes) {
    json source = item_source();
    for (auto& [key, value] : changes.items()) {
      if (value.is_null()) source.erase(key);
      else source[key] = value;
    }
    return source;
  };
  struct Case {
    std::string name;
    std::string event_type;
    json changes;
    bool deleted;
    bool not_accessible;
    std::string logged;  // "" = no error logged
  };
  // Access is lost only when the item has no parent and a known owner other than the user, as with
  // owner 200 against user 100. A parentless item owned by the user, or one with no owner given,
  // stays accessible and is reported in the log instead. An unknown status such as "frozen" does
  // not count as deleted.
  const std::vector<Case> cases = {
      {"active with a parent", "ITEM_SYNC", json::object(), false, false, ""},
      {"trashed", "ITEM_TRASH", {{"item_status", "trashed"}}, true, false, ""},
      {"deleted", "ITEM_TRASH", {{"item_status", "deleted"}}, true, false, ""},
      {"an unknown status", "ITEM_SYNC", {{"item_status", "frozen"}}, false, false, ""},
      {"moved away from the user", "ITEM_MOVE", {{"parent", nullptr}, {"owned_by", {{"id", "200"}}}}, false, true, ""},
      {"parentless but the user's own", "ITEM_MOVE", {{"parent", nullptr}}, false, false,
       "non-deleted item 42 doesn't have parent in ITEM_MOVE event, but is owned by user"},
      {"undeleted via trash without a parent", "ITEM_UNDELETE_VIA_TRASH", {{"parent", nullptr}, {"owned_by", nullptr}},
       false, false, "undeleted-via-trash item 42 doesn't have a parent"},
      {"synced without a parent", "ITEM_SYNC", {{"parent", nullptr}, {"owned_by", nullptr}}, false, false,
       "non-deleted item 42 doesn't have a parent in ITEM_SYNC event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QuarnItemOlvecEvent event(entry(c.event_type, source_with(c.changes)));
    // Starts after the event is built, so the captured messages come from the queries below and
    // not from construction.
    LogCapture capture;
    EXPECT_EQ(event.item_is_deleted(), c.deleted);
    EXPECT_EQ(event.item_is_not_accessible_to_user(std::string("100")), c.not_accessible);
    // Removal for the user is either of the two conditions above.
    EXPECT_EQ(event.item_is_removed_for_user(std::string("100")), c.deleted || c.not_accessible);
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture.contains(c.logged));
    }
  }
  const QuarnItemOlvecEvent event(entry("ITEM_SYNC", item_source()));
  EXPECT_TRUE(event.item_is_owned_by_user(std::string("100")));
  EXPECT_FALSE(event.item_is_owned_by_user(std::string("101")));
  // Without a user id there is nothing to match, so the answer is false and not an error.
  EXPECT_FALSE(event.item_is_owned_by_user(std::nullopt));
  EXPECT_EQ(event.item_status(), QuarnItemStatus::ACTIVE);
}

TEST(QuarnOlvecEventTest, WhichEventsCanAffectTheRootFolderContents) {
  struct Case {
    std::string name;
    // Held as the base class, so the answer has to come from the override of the actual event
    // class.
    std::shared_ptr<const QuarnOlvecEvent> event;
    bool answer;
  };
  // The class decides as well as the event type: the same folder move counts as an item event but
  // not as a plain one. Moves count for folders and not for files, and an invitation counts once
  // accepted but not while pending.
  const std::vector<Case> cases = {
      {"a plain event", std::make_shared<QuarnOlvecEvent>(entry("ITEM_MOVE", item_source("folder"))), false},
      {"a folder move", std::make_shared<QuarnItemOlvecEvent>(entry("ITEM_MOVE", item_source("folder"))), true},
      {"a file move", std::make_shared<QuarnItemOlvecEvent>(entry("ITEM_MOVE", item_source("file"))), false},
      {"a folder sync", std::make_shared<QuarnItemOlvecEvent>(entry("ITEM_SYNC", item_source("folder"))), false},
      {"a role change", std::make_shared<QuarnCollabOlvecEvent>(entry("COLLAB_ROLE_CHANGE", collaboration())), false},
      {"an accepted invitation",
       std::make_shared<QuarnCollabOlvecEvent>(entry("COLLAB_INVITE_COLLABORATOR", collaboration("accepted"))), true},
      {"a pending invitation",
       std::make_shared<QuarnCollabOlvecEvent>(entry("COLLAB_INVITE_COLLABORATOR", collaboration("pending"))), false},
      {"a removed collaborator",
       std::make_shared<QuarnCollabOlvecEvent>(entry("COLLAB_REMOVE_COLLABORATOR", collaboration())), true},
      {"a group membership", std::make_shared<QuarnGroupMembershipOlvecEvent>(entry("GROUP_REMOVE_USER", membership())),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event->can_affect_root_folder_contents(), c.answer);
  }
}

// Building from the same entry is not enough: a plain event and an item event differ by class, and
// an item event given sequence id 4 differs from one that reads 3 from its source.
TEST(QuarnOlvecEventTest, EqualityNeedsTheSameClassAndFields) {
  const json e = entry("ITEM_MOVE", item_source("folder"));
  EXPECT_EQ(QuarnItemOlvecEvent(e), QuarnItemOlvecEvent(e));
  EXPECT_FALSE(QuarnItemOlvecEvent(e) == QuarnOlvecEvent(e));
  EXPECT_FALSE(QuarnItemOlvecEvent(e) == QuarnItemOlvecEvent(e, 4)) << "the sequence ids differ";
  // The text is the class name followed by the whole entry as JSON.
  EXPECT_EQ(QuarnOlvecEvent(e).to_string(), "QuarnOlvecEvent(" + e.dump() + ")");
}

TEST(QuarnOlvecEventTest, TheEnumerationsOfTheFeed) {
  // These two values must keep their order: a sequence id map accepts only greater values, so a
  // destruction at 1 passes after a creation at 0, and a repeated creation does not.
  EXPECT_EQ(QuarnLockSequenceID::LOCK_CREATE, 0);
  EXPECT_EQ(QuarnLockSequenceID::LOCK_DESTROY, 1);
  // Pins the number of handled event types, so adding or removing one has to be reflected here.
  EXPECT_EQ(enum_size<OlvecEventType>(), 12u);
  EXPECT_TRUE(enum_contains<OlvecEventType>(std::string_view("GROUP_ADD_USER")));
  EXPECT_TRUE(enum_contains<OlvecEventType>(std::string_view("OUT_OF_DATE")));
  // An ignored type belongs to its own enumeration and must not also count as a handled one.
  EXPECT_FALSE(enum_contains<OlvecEventType>(std::string_view("ITEM_PREVIEW")));
  EXPECT_TRUE(enum_contains<IgnoredOlvecEventType>(std::string_view("ITEM_PREVIEW")));
  EXPECT_EQ(enum_values<OlvecEventType>().front(), "COLLAB_ADD_COLLABORATOR") << "in code-point order of the names";
}

TEST(QuarnOlvecEventTest, FeedTimes) {
  struct Case {
    json value;
    std::optional<std::string> utc;
  };
  // Offsets are subtracted to reach UTC: 07:00 at +02:00 is 05:00, and at -01:00 it is 08:00. A
  // time without an offset is taken as UTC. A fraction is written with six digits and left out
  // when absent. A day that does not exist, free text, a bare number and null all give no value
  // instead of throwing.
  const std::vector<Case> cases = {
      {"2024-03-05T07:00:00Z", "2024-03-05T07:00:00"},
      {"2024-03-05T07:00:00+02:00", "2024-03-05T05:00:00"},
      {"2024-03-05T07:00:00", "2024-03-05T07:00:00"},
      {"2024-03-05T07:00:00.250-01:00", "2024-03-05T08:00:00.250000"},
      {"2024-02-30T07:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {1709622000, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto parsed = parse_olvec_time(c.value);
    if (c.utc) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(format_olvec_time(*parsed), *c.utc);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
  // The start time is printed in the same form as the feed times above, without a zone suffix.
  const QuarnControlEvent control{"GATv2", *parse_olvec_time("2024-03-05T07:00:00Z"), 60};
  EXPECT_EQ(control.to_string(), "QuarnControlEvent(event_type=GATv2, start_time=2024-03-05T07:00:00, window=60)");
}

}  // namespace
}  // namespace quarn
