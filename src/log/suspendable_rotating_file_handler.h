// What the program's two file handlers share: they rotate or switch files only while the
// application allows it.
//
// `IsRolloverAllowedCallback` is called under the handler lock before a rotation or a switch, on
// whichever thread logs; while it returns false, the handler keeps writing the file it has. The
// application's callback always allows.
#pragma once

#include <functional>

namespace quarn::log {

using IsRolloverAllowedCallback = std::function<bool()>;

inline bool always_allow_rollover() { return true; }

class SuspendableRotatingFileHandler {
 public:
  virtual ~SuspendableRotatingFileHandler() = default;
  virtual bool is_allowed_to_rotate_files() = 0;
};

}  // namespace quarn::log
