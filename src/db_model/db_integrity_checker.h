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
// Made and used by the `DB` constructor on the constructing thread, under the database's lock.
#pragma once

#include <string>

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

 private:
  // True when the database passes; `skip_if_missing` passes a missing file without checking.
  bool check(bool skip_if_missing);
  void move_aside();

  DB& db_;
  const bool delete_if_corrupt_;
};

}  // namespace quarn
