/*
 * Checks how a message is built from a prototype: the constructor's arguments are formatted into
 * the title and description, and the responses and the optional suppression are taken along. Two
 * tests use the shared prototypes and one builds its own, to cover named arguments and responses
 * without a result.
 */
#include "oracle_messages/user_message.h"

#include <gtest/gtest.h>

#include <string>

#include "oracle_messages/message_prototypes.h"

namespace quarn {
namespace {

TEST(UserMessageTest, FolderQuestionIsFilledWithTheFoldersName) {
  const UserMessage message(MessagePrototypes::UNSYNC_OR_DELETE_FOLDER(), "Photos");
  EXPECT_EQ(message.user_message_id(), "UNSYNC_OR_DELETE_FOLDER");
  EXPECT_EQ(message.title(), "Confirm Deletion: Photos");
  EXPECT_EQ(message.description(),
            "Other Quarn users are collaborators in this folder.\n\nRemoving Photos from your Quarn Sync folder will "
            "permanently remove the folder and all of its contents from every collaborator's account. To remove the "
            "folder from this computer only, select Unsync.");
  // The order matters to callers that pick a response by index: 0 deletes for everyone, 1 only
  // unsyncs.
  ASSERT_EQ(message.responses().size(), 2u);
  EXPECT_EQ(message.responses()[0].text, "Delete");
  EXPECT_EQ(message.responses()[0].value(), true);
  EXPECT_EQ(message.responses()[1].text, "Unsync");
  EXPECT_EQ(message.responses()[1].value(), false);
  EXPECT_EQ(message.suppression_text(), "Always delete");
  EXPECT_EQ(message.suppression_result(), true);
}

TEST(UserMessageTest, NoticeCarriesTheApplicationsNameAndNoSuppression) {
  const UserMessage message(MessagePrototypes::EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR());
  EXPECT_EQ(message.title(), "Update Notice");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the description begins with this text.
  EXPECT_EQ(message.description().rfind("Quarn Sync has been updated to a new version with functionality changes. \n\n"
                                        "Now, when folders are moved to the trash",
                                        0),
            0u);
  EXPECT_EQ(message.responses()[0].value(), false);
  EXPECT_EQ(message.responses()[1].text, "More Info...");
  EXPECT_FALSE(message.suppression_text());
  EXPECT_FALSE(message.suppression_result());
  EXPECT_EQ(MessagePrototypes::members().size(), 2u);
}

// A response without a result falls back to its text, so value() gives "Yes".
TEST(UserMessageTest, NamedArgumentsAndResponsesWithoutResult) {
  UserMessagePrototype prototype{.user_message_id = "RENAME",
                                 .title = "Rename {name}?",
                                 .description = "{0} items, {name}",
                                 .responses = {{"Yes", std::nullopt}, {"No", std::nullopt}}};
  // The 3 fills {0} in the description and goes unused in the title. The name's own "{0}" is
  // inserted after parsing, so it is not replaced by 3.
  const UserMessage message(prototype, 3, fmt::arg("name", "{0}"));  // braces in a value stay as they are
  EXPECT_EQ(message.title(), "Rename {0}?");
  EXPECT_EQ(message.description(), "3 items, {0}");
  EXPECT_EQ(message.responses()[0].value(), "Yes");
}

}  // namespace
}  // namespace quarn
