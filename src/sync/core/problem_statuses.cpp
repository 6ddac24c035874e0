/*
 * Supplies the list of sync problems, taken either from the item status tracker or from the item
 * status database, as a configuration flag decides. Both sources are turned into ProblemTuple
 * rows, which collapse_packages() thins out and sorts before all() drops the hidden reasons. The
 * mutex guards the hidden reasons and the cached tracker pointer, and is held only briefly, not
 * while rows are read or collapsed. The constructor initialises the database model first, since
 * the row queries go through it.
 */
#include "sync/core/problem_statuses.h"

#include <algorithm>
#include <map>

#include "conf/configuration.h"
#include "db_model/db_file_policies.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "table_schemas/item_status.h"

namespace quarn {

namespace {

// A location given by DBFilePolicies takes precedence; the FileManager path is used only when
// there is none.
std::string default_item_status_db_sys_path() {
  if (auto location = DBFilePolicies::location(DBFileKind::ITEM_STATUS_DATABASE_FILE)) return *location;
  return FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE);
}

bool tracker_used_for_overlays() {
  return Configuration::get_shared_instance().get_bool("app.use_item_status_tracker_for_icon_overlay");
}

}  // namespace

bool ProblemStatuses::is_collapsible_reason(std::string_view item_status_reason) {
  return item_status_reason == ItemStatusReason::LEGACY_PACKAGE_DOWNLOAD_DISABLED ||
         item_status_reason == ItemStatusReason::TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED;
}

// Keeps only the topmost of nested entries with a collapsible reason; other entries all stay.
// Nesting is judged by path alone, so an entry with one collapsible reason can cover another with
// a different one.
std::vector<ProblemTuple> collapse_packages(std::vector<ProblemTuple> problems, ProblemSortDirection direction,
                                            bool skip_empty_paths) {
  std::vector<ProblemTuple> result;
  std::map<std::string, ProblemTuple> set_aside;  // by path + "/", in sorted order
  for (ProblemTuple& problem : problems) {
    if (!ProblemStatuses::is_collapsible_reason(problem.item_status_reason)) {
      // An empty path would get the key "/", which is a prefix of every absolute path's key and
      // would cover all of them, hence the option to drop such entries.
      result.push_back(std::move(problem));
    } else if (!(skip_empty_paths && problem.path.empty())) {
      // The trailing slash limits prefix matches to whole path components: "/a/" is a prefix of
      // "/a/b/" but not of "/ab/". For entries with the same path, the later one in the input
      // replaces the earlier.
      std::string key = problem.path + "/";
      set_aside.insert_or_assign(std::move(key), std::move(problem));
    }
  }
  std::optional<std::string> top_level;
  for (auto& [path, problem] : set_aside) {
    // Sorted keys put a folder directly before everything below it, so comparing with the last
    // kept key is enough. With "/a/", "/a/b/" and "/ab/", the second is skipped and the third
    // becomes the new top level.
    if (top_level && path.starts_with(*top_level)) continue;
    top_level = path;
    result.push_back(std::move(problem));
  }
  // Needed even for sorted input, as the collapsible entries were appended in path order. Entries
  // with equal timestamps keep their order, so the non-collapsible ones come first.
  std::stable_sort(result.begin(), result.end(), [&](const ProblemTuple& a, const ProblemTuple& b) {
    return direction == ProblemSortDirection::DESCENDING ? a.timestamp > b.timestamp : a.timestamp < b.timestamp;
  });
  return result;
}

ProblemStatuses::ProblemStatuses(std::optional<std::string> item_status_db_sys_path) {
  ItemStatus::init(item_status_db_sys_path ? *item_status_db_sys_path : default_item_status_db_sys_path(),
                   {&ItemStatus::model_class()});
  show_dependencies(false);
}

void ProblemStatuses::show_dependencies(bool visible) {
  std::lock_guard lock(mutex_);
  // Rebuilt from scratch on each call, so showing dependencies again needs no removal. The
  // postponed reason stays hidden either way, and the change takes effect at the next all().
  hidden_reasons_ = {std::string(ItemStatusReason::POSTPONE_ON_MIGRATION)};
  if (!visible) hidden_reasons_.emplace_back(ItemStatusReason::DEPENDENCY_FAILED);
}

// Null until the shared tracker exists; the lookup is repeated on each call until it succeeds,
// then the pointer is kept. It takes mutex_ itself, so call it without holding that lock.
const ItemStatusTracker* ProblemStatuses::tracker() {
  std::lock_guard lock(mutex_);
  if (tracker_ == nullptr) {
    if (ItemStatusTracker::is_inited()) {
      tracker_ = &ItemStatusTracker::get_shared_instance();
    } else {
      QLOG_DEBUG("Instance of ItemStatusTracker is not instantiated yet.");
    }
  }
  return tracker_;
}

std::vector<ProblemTuple> ProblemStatuses::problem_rows(ProblemSortDirection direction,
                                                        std::optional<std::string_view> reason) const {
  DBKeyFields by_fields{{"status", DBValue(kItemSyncStatusProblem)}};
  if (reason) by_fields.emplace_back("reason", DBValue(std::string(*reason)));
  const OrderBy order = direction == ProblemSortDirection::DESCENDING ? OrderBy::DESCENDING : OrderBy::ASCENDING;
  std::vector<ProblemTuple> rows;
  for (const ItemStatus& row : ItemStatus::find_all(by_fields, {{"timestamp", order}})) {
    // Missing columns become an empty path, an empty reason or timestamp 0, which sorts as the
    // oldest; only the source file system stays optional.
    rows.push_back(ProblemTuple{row.path().value_or(""), row.reason().value_or(""), row.timestamp().value_or(0),
                                row.source_file_system()});
  }
  return rows;
}

std::vector<ProblemTuple> ProblemStatuses::all(ProblemSortDirection direction) {
  std::vector<ProblemTuple> problems;
  // Read once, so that the choice of source and the handling of empty paths below agree even if
  // the setting changes meanwhile.
  const bool from_tracker = tracker_used_for_overlays();
  if (from_tracker) {
    // Before the tracker exists the list is simply empty; the database is not used as a fallback.
    // Rows gathered here are unsorted until collapse_packages() orders them.
    if (const ItemStatusTracker* source = tracker()) {
      for (const ProblemItemInfo& item : source->problem_items()) {
        if (item.problem_reasons.empty()) continue;
        const ProblemInstance& newest = item.problem_reasons.front();
        problems.push_back(
            ProblemTuple{item.path.value_or(""), newest.item_status_reason, newest.timestamp, newest.failure_fs_name});
      }
    }
  } else {
    problems = problem_rows(direction, std::nullopt);
  }
  problems = collapse_packages(std::move(problems), direction, from_tracker);
  std::vector<std::string> hidden;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the filtering below runs without the lock.
    hidden = hidden_reasons_;
  }
  std::erase_if(problems, [&](const ProblemTuple& problem) {
    return std::find(hidden.begin(), hidden.end(), problem.item_status_reason) != hidden.end();
  });
  return problems;
}

// Counts database rows after collapsing, so for a collapsible reason "/a" and "/a/b" count as 1.
// Hidden reasons are counted too, and the direction has no effect on the result.
std::int64_t ProblemStatuses::get_problem_reason_count(std::string_view item_status_reason) {
  return static_cast<std::int64_t>(
      collapse_packages(problem_rows(ProblemSortDirection::DESCENDING, item_status_reason),
                        ProblemSortDirection::DESCENDING, false)
          .size());
}

void ProblemStatuses::clear_problem_files() {
  // With the tracker as the source, the database rows are left as they are.
  if (tracker_used_for_overlays()) return;
  ItemStatus::transaction([] {
    if (ItemStatus::count() == 0) return;
    QLOG_DEBUG("Clearing out all problem items");
    ItemStatus::delete_where("status = ?", {DBValue(kItemSyncStatusProblem)});
  });
}

ItemStatusFSSpecificReasonDetail ProblemStatuses::get_problem_reason_info(const ProblemTuple& problem_file) {
  const ItemStatusReasonDetails& details = item_status_reason_details();
  auto detail = details.find(problem_file.item_status_reason);
  if (detail == details.end()) {
    QLOG_WARNING("Could not find problem details for {:>}.  Defaulting to UNKNOWN details.",
                 problem_file.item_status_reason);
    // The table must contain UNKNOWN, as this lookup is dereferenced unchecked.
    return details.find(ItemStatusReason::UNKNOWN)->second.standard_reason_detail();
  }
  return detail->second.get_reason_info(problem_file.source_file_system.value_or(""), problem_file.path);
}

// Trailing slashes are cut first, so "/a/b/" gives "b" and not an empty name. A path without a
// slash is returned whole, and "/" or an empty path gives an empty string.
std::string ProblemStatuses::get_file_name(const ProblemTuple& problem_file) {
  std::string_view path = problem_file.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace quarn
