// `DBIntegrityChecker`: the integrity check and recovery that `DB` runs when it opens one of the
// program's own database files.
//
// `check_and_recover()` runs "PRAGMA integrity_check"; a failing database is reindexed and checked
// again. A database that still fails (or raises an SQLite error on the way) is, for a file that may
// be replaced (`delete_if_corrupt`), closed and moved aside to "<path>.corrupt" together with its
// side files, and the caller opens the path afresh; any other file is only logged and used as it is.
//
// Made and used by the `DB` constructor on the constructing thread, under the database's lock.
#pragma once

namespace quarn {

class DB;

class DBIntegrityChecker {
 public:
  // `db` must remain live while the checker is in use.
  DBIntegrityChecker(DB& db, bool delete_if_corrupt);
  DBIntegrityChecker(const DBIntegrityChecker&) = delete;
  DBIntegrityChecker& operator=(const DBIntegrityChecker&) = delete;

  // True when the open connection may still be used; false when the connection was closed (and the
  // file moved aside, unless that failed) so that the caller must open the path again.
  bool check_and_recover();

 private:
  // True when the database passes; `skip_if_missing` passes a missing file without checking.
  bool check(bool skip_if_missing);
  void move_aside();

  DB& db_;
  const bool delete_if_corrupt_;
};

}  // namespace quarn
