/*
 * Opens the service's SQLite database and content store, either below a data folder or in memory,
 * and brings the schema up to date before any store uses them. Construction runs in that order:
 * both members are set, then the mutex is taken and the schema is created. Afterwards the database
 * also serves as a small key/value store, from which the id counter is read and advanced. The id
 * and settings helpers take no lock themselves, so a caller holds the mutex across the whole read
 * and write.
 */
#include "local_service/state_core.h"

#include "local_service/util.h"

namespace quarn::local_service {

StateCore::StateCore(const std::optional<std::filesystem::path>& data_dir, StateOptions options)
    : options_(options) {
  if (data_dir) {
    // The folder has to exist first, since SQLite creates a missing database file but not the
    // directories above it.
    std::filesystem::create_directories(*data_dir);
    db_ = std::make_unique<Database>((*data_dir / "service.db").string());
    contents_ = std::make_unique<ContentStore>(*data_dir / "contents");
  } else {
    // SQLite's name for a database that lives only as long as its connection, so nothing outlasts
    // this object.
    db_ = std::make_unique<Database>(":memory:");
    contents_ = std::make_unique<ContentStore>(std::nullopt);
  }
  // No other thread can reach the object yet; the lock keeps to the rule that the database is used
  // with the mutex held.
  std::lock_guard lock(mutex_);
  create_schema();
}

// Runs at every opening, so each statement must be repeatable; IF NOT EXISTS also means that a
// column added to a table here does not reach a file that already has that table. The items table
// must come before the triggers on it. Those keep the totals through every change: giving a
// 100-byte file from owner 1 to owner 2 takes 100 from the first row and adds 100 to the second,
// while setting its status to 'deleted' only subtracts. An owner without files may have no row,
// which a reader must take as zero.
void StateCore::create_schema() {
  // NOCASE makes logins that differ only in ASCII case, such as "Ann" and "ann", collide on the
  // UNIQUE constraint.
  db_->exec(R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clients(client_id TEXT PRIMARY KEY, client_secret TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS enterprises(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, login TEXT NOT NULL UNIQUE COLLATE NOCASE, name TEXT NOT NULL,
  password_salt TEXT NOT NULL, password_hash TEXT NOT NULL, enterprise_id INTEGER,
  space_amount INTEGER NOT NULL, max_upload_size INTEGER NOT NULL,
  device_pinning INTEGER NOT NULL DEFAULT 0, max_devices INTEGER NOT NULL DEFAULT 0,
  is_service_account INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(
  user_id INTEGER NOT NULL, device_id TEXT NOT NULL, device_name TEXT, blocked INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(user_id, device_id));
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id INTEGER NOT NULL, client_id TEXT NOT NULL,
  device_id TEXT, redirect_uri TEXT, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0, is_application INTEGER NOT NULL DEFAULT 0, pair TEXT);
CREATE INDEX IF NOT EXISTS tokens_pair ON tokens(pair);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id, kind);
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL, parent_id INTEGER NOT NULL,
  owner_id INTEGER NOT NULL, status TEXT NOT NULL, trash_root INTEGER, sequence_id INTEGER NOT NULL,
  created_at TEXT NOT NULL, modified_at TEXT NOT NULL, content_created_at TEXT, content_modified_at TEXT,
  trashed_at TEXT, created_by INTEGER NOT NULL, modified_by INTEGER NOT NULL, sha1 TEXT,
  size INTEGER NOT NULL, version_id INTEGER, is_package INTEGER NOT NULL, shared_link TEXT,
  description TEXT NOT NULL, lock_id INTEGER, lock_by INTEGER, lock_at TEXT,
  lock_prevents_download INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS items_parent ON items(parent_id, owner_id);
CREATE TABLE IF NOT EXISTS versions(
  id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, sha1 TEXT NOT NULL, size INTEGER NOT NULL,
  created_at TEXT NOT NULL, modified_by INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS folder_sync(
  user_id INTEGER NOT NULL, folder_id INTEGER NOT NULL, state TEXT NOT NULL, PRIMARY KEY(user_id, folder_id));
CREATE TABLE IF NOT EXISTS groups(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memberships(
  id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL, user_id INTEGER NOT NULL, UNIQUE(group_id, user_id));
CREATE TABLE IF NOT EXISTS collaborations(
  id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, accessible_type TEXT NOT NULL, accessible_id INTEGER NOT NULL,
  role TEXT NOT NULL, status TEXT NOT NULL, created_by INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS collaborations_item ON collaborations(item_id);
CREATE TABLE IF NOT EXISTS events(
  position INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, in_sync INTEGER NOT NULL, entry TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_user ON events(user_id, position);
CREATE TABLE IF NOT EXISTS channels(id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, stream_type TEXT NOT NULL);
)SQL");
  // The space each owner's files take, kept by triggers on every change of the items, so that a
  // quota check reads one row instead of summing every file of the owner. A replacing insert removes
  // the old row through the delete trigger (recursive triggers), and the sums are made anew at each
  // opening, for a file written before the triggers existed.
  db_->exec(R"SQL(
PRAGMA recursive_triggers = ON;
CREATE TABLE IF NOT EXISTS owner_space(owner_id INTEGER PRIMARY KEY, used INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS items_space_added AFTER INSERT ON items
WHEN NEW.type = 'file' AND NEW.status != 'deleted' BEGIN
  INSERT INTO owner_space(owner_id, used) VALUES(NEW.owner_id, NEW.size)
    ON CONFLICT(owner_id) DO UPDATE SET used = used + excluded.used;
END;
CREATE TRIGGER IF NOT EXISTS items_space_removed AFTER DELETE ON items
WHEN OLD.type = 'file' AND OLD.status != 'deleted' BEGIN
  UPDATE owner_space SET used = used - OLD.size WHERE owner_id = OLD.owner_id;
END;
CREATE TRIGGER IF NOT EXISTS items_space_changed AFTER UPDATE OF type, owner_id, status, size ON items BEGIN
  UPDATE owner_space SET used = used - OLD.size
    WHERE owner_id = OLD.owner_id AND OLD.type = 'file' AND OLD.status != 'deleted';
  INSERT INTO owner_space(owner_id, used) SELECT NEW.owner_id, NEW.size WHERE NEW.type = 'file' AND NEW.status != 'deleted'
    ON CONFLICT(owner_id) DO UPDATE SET used = used + excluded.used;
END;
DELETE FROM owner_space;
INSERT INTO owner_space(owner_id, used)
  SELECT owner_id, SUM(size) FROM items WHERE type = 'file' AND status != 'deleted' GROUP BY owner_id;
)SQL");
}

// One counter serves every caller, so ids from here do not repeat between tables. On an empty
// database the first call returns 100001 and stores 100002. The counter is a row like others, so
// rolling back a surrounding transaction also takes back the increment.
Id StateCore::next_id() {
  Id id = parse_int(meta("next_id", "100001")).value_or(100001);
  set_meta("next_id", std::to_string(id + 1));
  return id;
}

// The fallback is only returned, not stored, so a missing key stays missing.
std::string StateCore::meta(const std::string& key, const std::string& fallback) {
  return db_->scalar_text("SELECT value FROM meta WHERE key = ?", key).value_or(fallback);
}

// Inserts or overwrites in one statement; "excluded" is the row the insert tried to add.
void StateCore::set_meta(const std::string& key, const std::string& value) {
  db_->run("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
           value);
}

}  // namespace quarn::local_service
