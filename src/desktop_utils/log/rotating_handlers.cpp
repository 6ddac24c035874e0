#include "desktop_utils/log/rotating_handlers.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "os/text.h"

namespace quarn::log {

namespace {

struct WhenRule {
  std::string_view when;
  std::time_t unit;
  std::string_view suffix_format;  // strftime form of the dated name
  std::string_view shape;          // 'd' for a digit, anything else for itself
};

constexpr std::array<WhenRule, 5> kWhens{{
    {"S", 1, "%Y-%m-%d_%H-%M-%S", "dddd-dd-dd_dd-dd-dd"},
    {"M", 60, "%Y-%m-%d_%H-%M", "dddd-dd-dd_dd-dd"},
    {"H", 3600, "%Y-%m-%d_%H", "dddd-dd-dd_dd"},
    {"D", 86400, "%Y-%m-%d", "dddd-dd-dd"},
    {"MIDNIGHT", 86400, "%Y-%m-%d", "dddd-dd-dd"},
}};

const WhenRule& when_rule(std::string_view when) {
  for (const WhenRule& rule : kWhens) {
    if (rule.when == when) return rule;
  }
  throw std::invalid_argument(fmt::format("Invalid rollover interval specified: {}", when));
}

std::time_t now_seconds() {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(log_clock_now()).time_since_epoch().count());
}

}  // namespace

void BaseRotatingHandler::write_line(const LogRecord& record, std::string_view line) {
  if (should_rollover(record)) do_rollover();
  FileHandler::write_line(record, line);
}

TimedRotatingFileHandler::TimedRotatingFileHandler(std::string filename, std::string when, int interval,
                                                   int backup_count, bool delay, bool utc)
    : BaseRotatingHandler(std::move(filename), true), when_(os::ascii_upper(std::move(when))), backup_count_(backup_count),
      utc_(utc) {
  const WhenRule& rule = when_rule(when_);
  interval_ = rule.unit * std::max(interval, 1);
  suffix_format_ = rule.suffix_format;
  // Timed from the file's last change, or from now for a file this handler is about to create (also
  // in place of something that is not a regular file, which the opening moves aside).
  struct stat st {};
  const bool regular = ::lstat(base_filename().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::time_t start = regular ? st.st_mtime : now_seconds();
  rollover_at_ = compute_rollover(start);
  if (!delay) {
    std::lock_guard guard(lock());
    open_stream();
  }
}

std::time_t TimedRotatingFileHandler::compute_rollover(std::time_t t) const {
  if (when_ != "MIDNIGHT") return t + interval_;
  std::tm parts{};
  if (utc_) {
    ::gmtime_r(&t, &parts);
  } else {
    ::localtime_r(&t, &parts);
  }
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  parts.tm_mday += 1;
  parts.tm_isdst = -1;  // the next day may have another offset
  return utc_ ? ::timegm(&parts) : ::mktime(&parts);
}

bool TimedRotatingFileHandler::should_rollover(const LogRecord& record) {
  // The record's own time (read when it was made, from the same clock): no clock read under the lock.
  return static_cast<std::time_t>(
             std::chrono::floor<std::chrono::seconds>(record.created).time_since_epoch().count()) >= rollover_at_;
}

bool TimedRotatingFileHandler::matches_date_suffix(std::string_view suffix) const {
  std::string_view shape = when_rule(when_).shape;
  if (suffix.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(suffix[i])) != 0;
    if (shape[i] == 'd' ? !digit : suffix[i] != shape[i]) return false;
  }
  return true;
}

void TimedRotatingFileHandler::do_rollover() {
  close_stream();
  std::time_t now = now_seconds();
  // The period that ended: for midnight rotation the day before the rotation time, whatever the
  // daylight-saving offsets of the two days.
  std::time_t period = when_ == "MIDNIGHT" ? rollover_at_ - 1 : rollover_at_ - interval_;
  std::tm parts{};
  if (utc_) {
    ::gmtime_r(&period, &parts);
  } else {
    ::localtime_r(&period, &parts);
  }
  std::array<char, 64> date{};
  std::size_t n = std::strftime(date.data(), date.size(), suffix_format_.c_str(), &parts);
  std::string dated = base_filename() + "." + std::string(date.data(), n);

  namespace fs = std::filesystem;
  if (fs::exists(base_filename())) {
    std::error_code ignored;
    fs::remove(dated, ignored);
    fs::rename(base_filename(), dated);  // throws: nothing has moved, the next record tries again
  }
  // From here on the current file has moved: a failure below must not stop the rotation, or the
  // next attempt would rename the new day's file over the one just rotated.
  if (backup_count_ > 0) {
    std::vector<std::string> old_files;
    try {
      old_files = get_files_to_delete();
    } catch (...) {
    }
    for (const std::string& old : old_files) {
      std::error_code ignored;
      fs::remove(old, ignored);
    }
  }
  std::time_t next = compute_rollover(now);
  while (next <= now) next += interval_;
  rollover_at_ = next;
  open_stream();
}

std::vector<std::string> TimedRotatingFileHandler::get_files_to_delete() {
  namespace fs = std::filesystem;
  fs::path base(base_filename());
  std::string prefix = base.filename().string() + ".";
  std::vector<std::string> result;
  for (const auto& entry : fs::directory_iterator(base.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && matches_date_suffix(std::string_view(name).substr(prefix.size()))) {
      result.push_back(entry.path().string());
    }
  }
  std::sort(result.begin(), result.end());
  if (result.size() < static_cast<std::size_t>(backup_count_)) return {};
  result.resize(result.size() - static_cast<std::size_t>(backup_count_));
  return result;
}

}  // namespace quarn::log
