/*
 * Builds each prototype once, in a function-local static on its first call, so its texts stay as
 * they were looked up then. C++ makes that initialisation thread-safe, and the returned references
 * and pointers stay valid while the program runs.
 */
#include "oracle_messages/message_prototypes.h"

#include <fmt/format.h>

#include "conf/configuration.h"
#include "util/localization_utils.h"

namespace quarn {

const UserMessagePrototype& MessagePrototypes::UNSYNC_OR_DELETE_FOLDER() {
  // The {0} stays in the texts until a UserMessage fills it in. default_response is an index into
  // responses: 1 is Unsync, whose result is false, so reordering the responses means changing it
  // too.
  static const UserMessagePrototype prototype{
      .user_message_id = "UNSYNC_OR_DELETE_FOLDER",
      .title = L("Confirm Deletion: {0}"),
      .description = L("Other Quarn users are collaborators in this folder.") + "\n\n" +
                     L("Removing {0} from your Quarn Sync folder will permanently remove the folder and all of its "
                       "contents from every collaborator's account. To remove the folder from this computer only, "
                       "select Unsync."),
      .responses = {{L("Delete"), true}, {L("Unsync"), false}},
      .suppression_text = L("Always delete"),
      .suppression_result = true,
      // Unsync keeps the folder on the service for every collaborator.
      .default_response = 1,
  };
  return prototype;
}

const UserMessagePrototype& MessagePrototypes::EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR() {
  // Reads the application's name from the shared configuration, which must therefore be ready
  // before the first call; a later change of the name does not show.
  static const UserMessagePrototype prototype{
      .user_message_id = "EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR",
      .title = L("Update Notice"),
      // The application's name goes in first, so the catalogue is asked for the filled text.
      .description = L(fmt::format("{} has been updated to a new version with functionality changes. ",
                                   Configuration::get_shared_instance().get_string("client.app_name"))) +
                     "\n\n" +
                     L("Now, when folders are moved to the trash they will also be removed from Quarn. If you "
                       "delete folders accidentally, you can recover them from the Quarn web application."),
      .responses = {{L("OK"), false}, {L("More Info..."), true}},
      .suppression_text = std::nullopt,
      .suppression_result = std::nullopt,
      .default_response = 0,
  };
  return prototype;
}

std::vector<const UserMessagePrototype*> MessagePrototypes::members() {
  // Builds both prototypes if they do not exist yet, so localization and configuration must be set
  // up first. A new prototype has to be added here by hand.
  return {&EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR(), &UNSYNC_OR_DELETE_FOLDER()};
}

}  // namespace quarn
