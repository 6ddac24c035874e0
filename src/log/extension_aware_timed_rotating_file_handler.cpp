/*
 * Rotates a log file by time and manages the resulting files purely by their names. When a record
 * makes a rotation due and the callback permits it, the base class renames the file with the date
 * at the end, and do_rollover then moves the date in front of the extension. Pruning relies on
 * that final form: get_files_to_delete parses each name in the folder with parse_log_name, sorts
 * the matches by age and returns the surplus. application_prefix decides which application a name
 * belongs to.
 */
#include "log/extension_aware_timed_rotating_file_handler.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "desktop_utils/quarn_assert.h"

namespace quarn::log {

namespace {

namespace fs = std::filesystem;

// Empty text is refused, so a doubled or trailing dot cannot pass as part of a version.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The application part of a log file name: what comes before "-<version>" ("Quarn Sync" of
// "Quarn Sync-4.0.8127.log"). An application name may hold "-" itself, so the version is sought
// from the end; without one, the name up to its first "-". No value without any "-".
std::optional<std::string> application_prefix(std::string_view stem) {
  // "My-App-4.0.1" gives "My-App" at the first try. In "App-4.0.1-beta" neither "beta" nor
  // "4.0.1-beta" is a version, so the fallback below gives "App".
  for (std::size_t dash = stem.rfind('-'); dash != std::string_view::npos; dash = stem.rfind('-', dash - 1)) {
    std::string_view rest = stem.substr(dash + 1);
    bool version = rest.find('.') != std::string_view::npos;
    // `start` may equal the size, so that the empty piece after a trailing dot is checked as well:
    // "4.0." is no version.
    for (std::size_t start = 0; version && start <= rest.size();) {
      std::size_t dot = rest.find('.', start);
      version = all_digits(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (version) return std::string(stem.substr(0, dash));
    // With a dash at 0, `dash - 1` would wrap to the largest value and the search would begin
    // again from the end, without finishing.
    if (dash == 0) break;
  }
  std::size_t first = stem.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  return std::string(stem.substr(0, first));
}

}  // namespace

ExtensionAwareTimedRotatingFileHandler::ExtensionAwareTimedRotatingFileHandler(
    std::string filename, IsRolloverAllowedCallback is_rollover_allowed_callback, std::string when, int interval,
    int backup_count, bool delay, bool utc, std::string extension)
    : TimedRotatingFileHandler(filename + extension, std::move(when), interval, backup_count, delay, utc),
      extension_(std::move(extension)),
      is_rollover_allowed_callback_(std::move(is_rollover_allowed_callback)) {
  // The base class is constructed before the members, so the name was joined from `extension`
  // before that was moved into `extension_`.
  std::string base_name = fs::path(base_filename()).filename().string();
  std::string_view stem = std::string_view(base_name).substr(0, base_name.size() - extension_.size());
  std::optional<std::string> prefix = application_prefix(stem);
  quarn_assert_not_equal(-1, prefix ? 0 : -1, "Quarn Sync logs have version after -");
  // Reached only with a value, because the assertion above throws when there is no "-".
  prefix_ = *prefix;
}

bool ExtensionAwareTimedRotatingFileHandler::is_allowed_to_rotate_files() {
  // An empty callback means that rotation is allowed.
  return !is_rollover_allowed_callback_ || is_rollover_allowed_callback_();
}

bool ExtensionAwareTimedRotatingFileHandler::should_rollover(const LogRecord& record) {
  // The callback is asked only once the base class finds a rotation due.
  return TimedRotatingFileHandler::should_rollover(record) && is_allowed_to_rotate_files();
}

void ExtensionAwareTimedRotatingFileHandler::do_rollover() {
  try {
    TimedRotatingFileHandler::do_rollover();
  } catch (...) {
    return;  // writing goes on in the file the handler has
  }
  // Without an extension the date is already at the end of the name, where it belongs.
  if (extension_.empty()) return;
  // "<name>.log.2024-05-31" becomes "<name>.2024-05-31.log".
  fs::path current(base_filename());
  std::string current_name = current.filename().string();
  std::string stem = current_name.substr(0, current_name.size() - extension_.size());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(current.parent_path(), error)) {
    std::string name = entry.path().filename().string();
    // The added dot leaves out the current file itself. Files whose renaming failed at an earlier
    // rotation still match and get another try.
    if (!name.starts_with(current_name + ".")) continue;
    // For "Quarn Sync-4.0.8127.log.2024-05-31" the part after the current name is ".2024-05-31",
    // which goes between the stem and ".log".
    fs::path target = current.parent_path() / (stem + name.substr(current_name.size()) + extension_);
    std::error_code ignored;
    // An older file of the same date gives way to the new one. If the rename fails, the file keeps
    // the date at its end and pruning does not count it.
    fs::remove(target, ignored);
    fs::rename(entry.path(), target, ignored);
  }
}

std::optional<ExtensionAwareTimedRotatingFileHandler::LogName> ExtensionAwareTimedRotatingFileHandler::parse_log_name(
    std::string_view base_name, std::string_view filename) const {
  // The minimum keeps the subtraction from wrapping when the name is shorter than the extension.
  std::string_view base_stem = base_name.substr(0, base_name.size() - std::min(base_name.size(), extension_.size()));
  std::optional<std::string> prefix = application_prefix(base_stem);
  quarn_assert_not_equal(-1, prefix ? 0 : -1, "Quarn Sync logs have version after -");
  // The size check stops prefix and extension from overlapping, as with prefix "App.log" and file
  // "App.log", where the length taken below would wrap.
  if (!filename.starts_with(*prefix) || !filename.ends_with(extension_) ||
      filename.size() < prefix->size() + extension_.size()) {
    return std::nullopt;
  }
  std::string_view middle = filename.substr(prefix->size(), filename.size() - prefix->size() - extension_.size());
  if (!middle.starts_with('-')) return std::nullopt;
  middle.remove_prefix(1);
  // "-<n>.<n>.<n>" (exactly three numbers) then, for a rotated file, ".<date>"; nothing else.
  LogName parsed;
  std::size_t start = 0;
  // For "4.0.8127.2024-05-31" it collects 4, 0 and 8127, then stops at "2024-05-31", leaving
  // `start` at 9 where the date begins.
  while (true) {
    std::size_t dot = middle.find('.', start);
    std::string_view part = middle.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Eighteen digits always fit a long long, so stoll cannot throw on an overlong number.
    if (!all_digits(part) || part.size() > 18) break;
    parsed.version.push_back(std::stoll(std::string(part)));
    if (dot == std::string_view::npos) {
      // Marks the whole text as used up, which means a current file without a date.
      start = middle.size();
      break;
    }
    start = dot + 1;
  }
  if (parsed.version.size() != 3) return std::nullopt;
  if (start >= middle.size()) {
    parsed.current = true;
    return parsed;
  }
  std::string_view suffix = middle.substr(start);
  if (!matches_date_suffix(suffix)) return std::nullopt;
  parsed.date = std::string(suffix);
  return parsed;
}

bool ExtensionAwareTimedRotatingFileHandler::matches_log_name_format(std::string_view base_name,
                                                                      std::string_view filename) const {
  return parse_log_name(base_name, filename).has_value();
}

std::vector<std::string> ExtensionAwareTimedRotatingFileHandler::get_files_to_delete() {
  fs::path current(base_filename());
  std::string base_name = current.filename().string();
  struct Candidate {
    LogName name;
    std::string path;
  };
  std::vector<Candidate> matching;
  // Only names that parse become candidates, so other files in the folder are never returned. The
  // file being written counts too if its name parses.
  for (const auto& entry : fs::directory_iterator(current.parent_path())) {
    std::string name = entry.path().filename().string();
    if (auto parsed = parse_log_name(base_name, name)) matching.push_back({std::move(*parsed), entry.path().string()});
  }
  // Oldest first: by version (as numbers), then the dated files of a version by date, then its
  // current file.
  std::sort(matching.begin(), matching.end(), [](const Candidate& a, const Candidate& b) {
    // Numeric comparison puts 4.0.9 before 4.0.10, and false before true puts dated files ahead of
    // the current one. The path settles ties.
    return std::tie(a.name.version, a.name.current, a.name.date, a.path) <
           std::tie(b.name.version, b.name.current, b.name.date, b.path);
  });
  std::vector<std::string> result;
  if (matching.size() < static_cast<std::size_t>(backup_count())) return result;
  // Adding to `i` avoids an unsigned subtraction. With 9 matches and a count of 7, entries 0 and
  // 1, the two oldest, are returned.
  for (std::size_t i = 0; i + static_cast<std::size_t>(backup_count()) < matching.size(); ++i) {
    result.push_back(matching[i].path);
  }
  return result;
}

}  // namespace quarn::log
