// The per-file policy of the database files: journal mode, exclusive locking, integrity check at
// open and replacement of a corrupt file, chosen by the file's registered location.
//
// The database layer does not know where the program keeps its files: the application registers
// each location at start (before the first database is opened), tests register temporary ones. A
// file whose location is not registered (the outgoing telemetry file, ":memory:", a test file) gets
// the default policy.
//
// Thread-safe; the location table has its own mutex, taken for no longer than a look-up or a change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

enum class JournalMode { DELETE, MEMORY, TRUNCATE, WAL, OFF };
std::string_view to_string(JournalMode mode);

// The database files of the program, named as their file types.
enum class DBFileKind {
  DATABASE_FILE,                    // "sync.db"
  MONITOR_STATE_DATABASE_FILE,      // "monitor_state.db"
  ITEM_STATUS_DATABASE_FILE,        // "item_status.db"
  LOCAL_STATE_STORE_DATABASE_FILE,  // "local_state_store.db"
  METRICS_COLLECTOR_DATABASE_FILE,  // "metrics.db"
};

struct DBFilePolicy {
  std::optional<JournalMode> journal_mode;  // no value: SQLite's default
  bool exclusive_locking = false;
  bool integrity_check = false;
  bool delete_if_corrupt = false;
  // The telemetry database: its retries are logged at info level and never become DB_RETRY metrics.
  bool is_metrics_collector_db = false;

  friend bool operator==(const DBFilePolicy&, const DBFilePolicy&) = default;
};

// The policy of each database file, recognised by the exact path registered for its kind.
class DBFilePolicies {
 public:
  static DBFilePolicy policy_for_kind(DBFileKind kind);
  static DBFilePolicy policy_for_path(std::string_view sys_path);

  // Registers (or replaces) the location of one kind of file.
  static void set_location(DBFileKind kind, std::string sys_path);
  static void clear_location(DBFileKind kind);
  static std::optional<std::string> location(DBFileKind kind);
};

}  // namespace quarn
