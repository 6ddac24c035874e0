// How the process ends: the action the terminator takes before it ends the process, and the exit
// code it ends with.
//
//   NONE                   0   nothing is shown
//   PROMPT_TO_UPLOAD_LOGS -1   the crash report, which offers to upload the logs (the system
//                              reports the exit status as 255)
//   EXPLAIN_SYSTEM_ISSUE   0   an explanation of a problem of the user's system
//
// Constants only: any thread may use them.
#pragma once

#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

struct ShutdownAction {
  QUARN_ENUM_MEMBERS(std::string_view, NONE, PROMPT_TO_UPLOAD_LOGS, EXPLAIN_SYSTEM_ISSUE)

  // The exit code of an action; -1 for a text that is no action (a crash all the same).
  static constexpr int exit_code(std::string_view action) {
    if (action == NONE || action == EXPLAIN_SYSTEM_ISSUE) return 0;
    return -1;
  }
};

}  // namespace quarn
