// `DBIntegrityChecker`: the integrity check and recovery that `DB` runs when it opens one of the
// program's own database files.
//
// `check_and_recover()` runs "PRAGMA integrity_check"; a failing database is reindexed and checked
// again. A database that still fails (or raises an SQLite error on the way) is, for a file that may
// be replaced (`delete_if_corrupt`), closed and moved aside to "<path>.corrupt" together with its
// side files, and the caller opens the path afresh; any other file is only logged and used as it is,
// unless SQLite cannot read it at all (then `DatabaseDamagedError` names the file and the fault and
// the file is kept for the user). A folder holding the name "<path>.corrupt" is never removed: the
// next free "<path>.corrupt-<n>" is taken instead.
//
// How much is checked depends on how the file was last left. When this program closes a checked
// file in order, it records that beside the file ("<path>-closed": the file's identity, size and
// modification time, and when it last passed the full check); the next open takes the record away
// again, so a run that ends without closing the file (a crash, a kill, a power cut) leaves none. A
// file whose record matches it as it is now, with no side file, was left whole and untouched since:
// only a quick check of its header and schema is made, unless its last full check is older than
// `kFullCheckInterval`. Any other file (no record: the previous run did not end in order, or the
// file is new, or came from elsewhere; a record of another file; a log left beside it) gets the full
// "PRAGMA integrity_check". A quick check that fails is followed by the full one.
//
// Made and used by the `DB` constructor on the constructing thread, under the database's lock. The
// table of the files that passed and of the open databases (for the records written at close) has
// its own mutex, taken under a database's lock and never held while waiting for one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quarn {

class DB;

class DBIntegrityChecker {
 public:
  // `db` must remain live while the checker is in use.
  DBIntegrityChecker(DB& db, bool delete_if_corrupt);
  DBIntegrityChecker(const DBIntegrityChecker&) = delete;
  DBIntegrityChecker& operator=(const DBIntegrityChecker&) = delete;

  // True when the open connection may still be used; false when the connection was closed (and the
  // file moved aside, unless that failed) so that the caller must open the path again. An SQLite
  // error of a file that may not be replaced passes out (for a damaged file, `DatabaseDamagedError`).
  bool check_and_recover();

  // Run before the file is opened: something other than a regular file at the path (a folder, a
  // symbolic link, a FIFO) is damage that SQLite must neither open nor follow. With
  // `delete_if_corrupt` the entry itself (a link, never its target) is moved aside with its side
  // files, so that the path opens as a new database; otherwise, or when the move fails,
  // `DatabaseDamagedError` names the file and the fault and the entry is kept. A missing path or a
  // regular file passes.
  static void check_file_entry(const std::string& sys_path, bool delete_if_corrupt);

  // Records that `db`, whose connection has just been closed (`closed`: SQLite closed it), left its
  // file in order, when the file's check passed at its open. Called by `DB` after closing a checked
  // file (also from its destructor); never raises (a record that cannot be written only costs the
  // next open a full check).
  static void record_closed_in_order(DB& db, bool closed);

  // Closes every checked database that is open and not in use now, recording each, for an orderly
  // end of the process that ends it without running destructors. A database another thread holds
  // is left as it is (its next open makes the full check). After this a closed database answers no
  // statement: the process must end.
  static void close_files_in_order();

  static constexpr std::string_view kClosedInOrderSuffix = "-closed";
  static constexpr std::int64_t kFullCheckInterval = 7 * 24 * 3600;  // seconds

  // The UTC clock (whole seconds since the epoch) that dates full checks; none: the system clock.
  static void set_utc_clock(std::function<std::int64_t()> clock);

 private:
  // True when the database passes; `skip_if_missing` passes a missing file without checking. A
  // quick check reads the header and the schema only.
  bool check(bool skip_if_missing, bool quick);
  void move_aside();

  DB& db_;
  const bool delete_if_corrupt_;
};

}  // namespace quarn
