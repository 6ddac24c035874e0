/*
 * Keeps a process-wide table of which path each kind of database file lives at, and turns a path
 * into the policy for opening that file. A path lookup finds the kind registered for it and then
 * takes that kind's fixed policy. Each access to the table holds its mutex, so locations can be
 * set, cleared and read from several threads.
 */
#include "db_model/db_file_policies.h"

#include <map>
#include <mutex>

namespace quarn {
namespace {

// The registered locations, with the mutex that guards them.
struct LocationTable {
  std::mutex mutex;
  std::map<DBFileKind, std::string> paths;
};

// Built on the first call, which C++ makes thread-safe, so it is ready even for callers that run
// during static initialisation.
LocationTable& location_table() {
  static LocationTable table;
  return table;
}

}  // namespace

std::string_view to_string(JournalMode mode) {
  switch (mode) {
    case JournalMode::DELETE: return "DELETE";
    case JournalMode::MEMORY: return "MEMORY";
    case JournalMode::TRUNCATE: return "TRUNCATE";
    case JournalMode::WAL: return "WAL";
    case JournalMode::OFF: return "OFF";
  }
  // Reached only by a value outside the enumerators.
  return "DELETE";
}

DBFilePolicy DBFilePolicies::policy_for_kind(DBFileKind kind) {
  switch (kind) {
    case DBFileKind::DATABASE_FILE:
      return {.journal_mode = JournalMode::WAL, .exclusive_locking = true, .integrity_check = true};
    case DBFileKind::MONITOR_STATE_DATABASE_FILE:
      return {.journal_mode = JournalMode::WAL, .exclusive_locking = true, .integrity_check = true,
              .delete_if_corrupt = true};
    case DBFileKind::ITEM_STATUS_DATABASE_FILE:
      // Stays in the normal locking mode: the shell's overlay components read this file.
      return {.journal_mode = JournalMode::MEMORY, .integrity_check = true, .delete_if_corrupt = true};
    case DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE:
      return {.journal_mode = JournalMode::WAL, .exclusive_locking = true, .integrity_check = true};
    // With the journal off there is nothing to undo from, so DB::rollback commits on this file.
    case DBFileKind::METRICS_COLLECTOR_DATABASE_FILE:
      return {.journal_mode = JournalMode::OFF, .exclusive_locking = true, .is_metrics_collector_db = true};
  }
  return {};
}

DBFilePolicy DBFilePolicies::policy_for_path(std::string_view sys_path) {
  LocationTable& table = location_table();
  std::lock_guard guard(table.mutex);
  for (const auto& [kind, path] : table.paths) {
    // Paths are compared as exact text: another spelling of the same file gets the default policy.
    // If two kinds share a path, the one earlier in map order wins.
    if (path == sys_path) return policy_for_kind(kind);
  }
  return {};
}

void DBFilePolicies::set_location(DBFileKind kind, std::string sys_path) {
  LocationTable& table = location_table();
  std::lock_guard guard(table.mutex);
  table.paths[kind] = std::move(sys_path);
}

void DBFilePolicies::clear_location(DBFileKind kind) {
  LocationTable& table = location_table();
  std::lock_guard guard(table.mutex);
  table.paths.erase(kind);
}

std::optional<std::string> DBFilePolicies::location(DBFileKind kind) {
  LocationTable& table = location_table();
  std::lock_guard guard(table.mutex);
  auto it = table.paths.find(kind);
  if (it == table.paths.end()) return std::nullopt;
  // Returned as a copy, since the entry may change once the mutex is released.
  return it->second;
}

}  // namespace quarn
