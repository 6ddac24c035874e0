// The current problem items, as the problem-items window, the desktop alerts and the migration from
// the previous generation read them: (path, reason, time stamp, source file system) tuples, newest
// first, with the files of one Mac package that fail for a package reason shown once, by the
// package's top folder, and the reasons hidden from the user left out.
//
// While `app.use_item_status_tracker_for_icon_overlay` is set (the default) the problems come from
// the item status tracker, fetched on first use (none while it does not exist); otherwise from the
// PROBLEM rows of the item-status table. The texts shown for a problem come from the item status
// reason details of the run mode.
//
// Threads: the UI and the engine assembly, at once. `mutex_` guards the hidden reasons and the
// fetched tracker; it is released before the tracker or the database is asked. The table model
// serialises its own access.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/item_status_reason_details.h"

namespace quarn {

class ItemStatusTracker;

struct ProblemTuple {
  std::string path;                                // relative to the sync root; may be empty
  std::string item_status_reason;                  // an `ItemStatusReason` value
  std::int64_t timestamp = 0;                      // whole seconds since the epoch
  std::optional<std::string> source_file_system;   // "Local", "Quarn" or none

  bool operator==(const ProblemTuple&) const = default;
};

enum class ProblemSortDirection { ASCENDING, DESCENDING };

class ProblemStatuses {
 public:
  // Opens the item-status table on `item_status_db_sys_path`; none: the registered location of the
  // item-status database, else its place in the application's data folder.
  explicit ProblemStatuses(std::optional<std::string> item_status_db_sys_path = std::nullopt);
  ProblemStatuses(const ProblemStatuses&) = delete;
  ProblemStatuses& operator=(const ProblemStatuses&) = delete;

  // POSTPONE_ON_MIGRATION stays hidden; DEPENDENCY_FAILED is hidden unless `visible`. Both are
  // hidden at construction.
  void show_dependencies(bool visible);

  // The problems, collapsed by package and without hidden reasons, sorted by time stamp.
  std::vector<ProblemTuple> all(ProblemSortDirection direction = ProblemSortDirection::DESCENDING);
  // The PROBLEM rows of the table with that reason, collapsed by package, counted.
  std::int64_t get_problem_reason_count(std::string_view item_status_reason);
  // Only while the tracker is not used for overlays: deletes every PROBLEM row of the table.
  void clear_problem_files();

  // (short, long, url) of a problem; a reason without texts has the UNKNOWN ones, with a warning.
  static ItemStatusFSSpecificReasonDetail get_problem_reason_info(const ProblemTuple& problem_file);
  // The path's last component.
  static std::string get_file_name(const ProblemTuple& problem_file);

  // The reasons whose files inside one package are shown once.
  static bool is_collapsible_reason(std::string_view item_status_reason);

 private:
  const ItemStatusTracker* tracker();
  std::vector<ProblemTuple> problem_rows(ProblemSortDirection direction, std::optional<std::string_view> reason) const;

  mutable std::mutex mutex_;  // guards hidden_reasons_, tracker_
  std::vector<std::string> hidden_reasons_;
  const ItemStatusTracker* tracker_ = nullptr;
};

// Keeps one tuple per Mac package for the collapsible reasons (the one of the package's top folder)
// and sorts the result by time stamp (newest first for DESCENDING). `skip_empty_paths`: collapsible
// tuples without a path are dropped (the tracker's problems).
std::vector<ProblemTuple> collapse_packages(std::vector<ProblemTuple> problems, ProblemSortDirection direction,
                                            bool skip_empty_paths);

}  // namespace quarn
