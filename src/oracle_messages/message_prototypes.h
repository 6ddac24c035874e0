// The questions the program puts to the user. Their texts pass through the translation catalogue
// when the set is first used (after `configure_localization`); any thread may read them then.
#pragma once

#include <vector>

#include "oracle_messages/user_message.h"

namespace quarn {

struct MessagePrototypes {
  // Removing a folder that other users collaborate in: "Delete" (true) removes it everywhere,
  // "Unsync" (false) only from this computer; "Always delete" saves true. Asked with the folder's
  // name as {0}. Without an answer from the user it stands at "Unsync".
  static const UserMessagePrototype& UNSYNC_OR_DELETE_FOLDER();
  // The notice that folders moved to the trash are now removed from the service too: "OK" (false)
  // or "More Info..." (true).
  static const UserMessagePrototype& EDUCATE_USER_ABOUT_UNSYNC_DELETE_BEHAVIOR();

  // Every prototype, in code-point order of the member names.
  static std::vector<const UserMessagePrototype*> members();
};

}  // namespace quarn
