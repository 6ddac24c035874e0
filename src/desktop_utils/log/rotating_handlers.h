// File handlers that move on to a new file: the base that asks before each record whether to
// roll over, and the timed rotation that renames the current file to a dated name.
//
// `BaseRotatingHandler::write_line` runs under the handler lock: it asks `should_rollover` and,
// when true, `do_rollover`, then appends the line. The timed handler rolls over at the first
// record made at or after its rotation time: it closes the file, renames it to its name followed by
// "." and the period's date (a file of that name is replaced), deletes what `get_files_to_delete`
// lists, opens a new file and computes the next rotation time. Times come from `log_clock_now`.
// Closing the file writes out the lines buffered before the rotation, so they stay in the file of
// the period they were logged in.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "desktop_utils/log/handler.h"

namespace quarn::log {

class BaseRotatingHandler : public FileHandler {
 public:
  using FileHandler::FileHandler;

  virtual bool should_rollover(const LogRecord& record) = 0;
  virtual void do_rollover() = 0;

 protected:
  void write_line(const LogRecord& record, std::string_view line) override;
};

class TimedRotatingFileHandler : public BaseRotatingHandler {
 public:
  // `when`: "S", "M", "H", "D" (seconds, minutes, hours, days; `interval` of them) or "midnight"
  // (local midnight, or UTC with `utc`). Throws std::invalid_argument for another value.
  explicit TimedRotatingFileHandler(std::string filename, std::string when = "h", int interval = 1,
                                    int backup_count = 0, bool delay = false, bool utc = false);

  bool should_rollover(const LogRecord& record) override;
  void do_rollover() override;
  // The rotated files beyond `backup_count`, oldest first, to be deleted at a rotation.
  virtual std::vector<std::string> get_files_to_delete();

  std::time_t rollover_at() const { return rollover_at_; }
  int backup_count() const { return backup_count_; }
  // Whether a rotated file's date part ("2024-05-31" for midnight) has this handler's form.
  bool matches_date_suffix(std::string_view suffix) const;

 protected:
  // The first rotation time after `t`.
  std::time_t compute_rollover(std::time_t t) const;

 private:
  std::string when_;
  std::time_t interval_ = 0;
  int backup_count_ = 0;
  bool utc_ = false;
  std::string suffix_format_;
  std::time_t rollover_at_ = 0;
};

}  // namespace quarn::log
