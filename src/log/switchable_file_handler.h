// A log file handler that continues in another file on request: the handler of the command
// line's log-file option.
//
// `switch_log_file` records the path to continue in (any thread); the first record after it, while
// switching is allowed, closes the open file and continues in the new one (appending). Writing and
// switching run under the handler lock.
#pragma once

#include <string>

#include "desktop_utils/log/rotating_handlers.h"
#include "log/suspendable_rotating_file_handler.h"

namespace quarn::log {

class SwitchableFileHandler : public BaseRotatingHandler, public SuspendableRotatingFileHandler {
 public:
  SwitchableFileHandler(std::string initial_filename, IsRolloverAllowedCallback is_rollover_allowed_callback);

  bool is_allowed_to_rotate_files() override;
  void switch_log_file(const std::string& new_filename);
  bool should_rollover(const LogRecord& record) override;
  void do_rollover() override;

 private:
  void close_current_stream();

  std::string current_filename_;  // guarded by the handler lock
  IsRolloverAllowedCallback is_rollover_allowed_callback_;
};

}  // namespace quarn::log
