// The program's log file: rotated at local midnight with the date put before the extension, and
// the application's old log files of every version pruned.
//
// For the file "Quarn Sync-4.0.8127.log" the first record after midnight renames it to
// "Quarn Sync-4.0.8127.2024-05-31.log" (the day that ended) and starts a new one. At each
// rotation, the application's files of the name form "<prefix>-<version>.log" (current files of
// other versions) and "<prefix>-<version>.<date>.log" (rotated files), <version> being exactly
// three dot-separated numbers, beyond the newest
// `backup_count`, by version and then date, are deleted; other files are never touched. A file
// left from an earlier day is rotated, under the date of its last day, by the first record.
//
// Made by the logging configuration; lives to the end of the process. Writing and rotation run
// under the handler lock on whichever thread logs. A rotation that fails is dropped silently and
// writing goes on in the file the handler has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/log/rotating_handlers.h"
#include "log/suspendable_rotating_file_handler.h"

namespace quarn::log {

class ExtensionAwareTimedRotatingFileHandler : public TimedRotatingFileHandler,
                                               public SuspendableRotatingFileHandler {
 public:
  // Writes `filename` + `extension`. Fails `quarn_assert_not_equal` (AssertionError) when that name
  // has no "-" before its version.
  ExtensionAwareTimedRotatingFileHandler(std::string filename,
                                         IsRolloverAllowedCallback is_rollover_allowed_callback,
                                         std::string when = "h", int interval = 1, int backup_count = 0,
                                         bool delay = false, bool utc = false, std::string extension = ".log");

  bool is_allowed_to_rotate_files() override;
  bool should_rollover(const LogRecord& record) override;
  void do_rollover() override;
  std::vector<std::string> get_files_to_delete() override;

  // Whether `filename` is one of the application's log files for the current file `base_name`:
  // a current file of any version, or a rotated file with a date.
  bool matches_log_name_format(std::string_view base_name, std::string_view filename) const;

 private:
  // The version numbers and date of a matching file name, for ordering.
  struct LogName {
    std::vector<long long> version;
    bool current = false;  // no date: the current file of its version, newer than its dated files
    std::string date;
  };
  std::optional<LogName> parse_log_name(std::string_view base_name, std::string_view filename) const;

  std::string extension_;
  IsRolloverAllowedCallback is_rollover_allowed_callback_;
  std::string prefix_;  // the application part of the name, before "-<version>"
};

}  // namespace quarn::log
