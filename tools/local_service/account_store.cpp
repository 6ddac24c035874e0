// Accounts of the loopback service: OAuth clients, users, enterprises, groups, devices and tokens.
// Tokens are kept only as SHA-256 digests; refresh tokens rotate and a used one is refused.
#include <ctime>

#include "local_service/account_store.h"
#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// In seconds, added to unix_now(). A code made at 1000 expires at 1600 and is still accepted in
// that second, because the exchange refuses only a smaller expires_at.
constexpr std::int64_t kAuthorizationCodeLifetime = 600;

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Reads by column position, so the indexes must follow the SELECT list in kUserColumns; a column
// added there in the middle shifts everything after it.
UserRow read_user(Statement& s) {
  UserRow u;
  u.id = s.int64(0);
  u.login = s.text(1);
  u.name = s.text(2);
  u.enterprise_id = s.opt_int64(3);
  u.space_amount = s.int64(4);
  u.max_upload_size = s.int64(5);
  u.device_pinning = s.int64(6) != 0;
  u.max_devices = static_cast<int>(s.int64(7));
  u.is_service_account = s.int64(8) != 0;
  return u;
}

// A query prefix without a condition; each caller appends its own WHERE clause.
const char* kUserColumns =
    "SELECT id, login, name, enterprise_id, space_amount, max_upload_size, device_pinning, max_devices, "
    "is_service_account FROM users ";

OAuthError invalid_grant(const std::string& description) { return OAuthError(400, "invalid_grant", description); }

}  // namespace

// Adding a client id that already exists replaces its secret instead of failing.
void AccountStore::add_client(const std::string& client_id, const std::string& client_secret) {
  StateTransaction tx(*this);
  db_->run(
      "INSERT INTO clients(client_id, client_secret) VALUES(?, ?) "
      "ON CONFLICT(client_id) DO UPDATE SET client_secret = excluded.client_secret",
      client_id, client_secret);
  tx.commit();
}

bool AccountStore::client_valid(const std::string& client_id, const std::string& client_secret) {
  std::lock_guard lock(mutex_);
  auto secret = db_->scalar_text("SELECT client_secret FROM clients WHERE client_id = ?", client_id);
  // An unknown client leaves the optional empty and is refused before the comparison.
  return secret && secrets_equal(*secret, client_secret);
}

bool AccountStore::client_exists(const std::string& client_id) {
  std::lock_guard lock(mutex_);
  return db_->scalar_text("SELECT client_id FROM clients WHERE client_id = ?", client_id).has_value();
}

Id AccountStore::add_enterprise(const std::string& name) {
  StateTransaction tx(*this);
  Id id = next_id();
  db_->run("INSERT INTO enterprises(id, name) VALUES(?, ?)", id, name);
  tx.commit();
  return id;
}

Id AccountStore::add_user(const std::string& login, const std::string& password, const std::string& name,
                          std::optional<Id> enterprise_id) {
  StateTransaction tx(*this);
  // Checked in the same transaction as the insert, so a taken login is reported as a 409 with its
  // own error code.
  if (db_->scalar_int("SELECT id FROM users WHERE login = ?", login)) {
    throw ApiError(409, "user_login_already_used", "User with the specified login already exists");
  }
  Id id = next_id();
  // Each user gets a fresh salt, stored beside the hash because check_password() needs it to
  // compute the hash again.
  std::string salt = random_hex(16);
  std::string display = name.empty() ? login.substr(0, login.find('@')) : name;
  db_->run(
      "INSERT INTO users(id, login, name, password_salt, password_hash, enterprise_id, space_amount, "
      "max_upload_size) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      id, login, display, salt, password_hash(password, salt), enterprise_id, options_.default_space_amount,
      options_.default_max_upload_size);
  tx.commit();
  return id;
}

std::optional<UserRow> AccountStore::find_user(const std::string& login) {
  std::lock_guard lock(mutex_);
  auto& s = db_->query(std::string(kUserColumns) + "WHERE login = ?", login);
  if (!s.step()) return std::nullopt;
  // The row is turned into a UserRow while the lock is still held, so the caller never touches the
  // shared statement.
  return read_user(s);
}

std::optional<UserRow> AccountStore::find_user(Id id) {
  std::lock_guard lock(mutex_);
  auto& s = db_->query(std::string(kUserColumns) + "WHERE id = ?", id);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

// For callers that need the user to exist: an absent row becomes a not-found error instead of an
// empty optional.
UserRow AccountStore::user(Id id) {
  auto u = find_user(id);
  if (!u) throw not_found("No such user");
  return *u;
}

bool AccountStore::check_password(const std::string& login, const std::string& password) {
  std::lock_guard lock(mutex_);
  auto& s = db_->query("SELECT password_salt, password_hash FROM users WHERE login = ?", login);
  // An unknown login gives the same false as a wrong password, so callers cannot tell the two
  // apart.
  if (!s.step()) return false;
  std::string salt = s.text(0), hash = s.text(1);
  return secrets_equal(password_hash(password, salt), hash);
}

// An empty optional leaves its limit as it is. An unknown user matches no row, and the call then
// changes nothing.
void AccountStore::set_user_limits(Id user, std::optional<std::int64_t> space_amount,
                                   std::optional<std::int64_t> max_upload_size) {
  StateTransaction tx(*this);
  if (space_amount) db_->run("UPDATE users SET space_amount = ? WHERE id = ?", *space_amount, user);
  if (max_upload_size) db_->run("UPDATE users SET max_upload_size = ? WHERE id = ?", *max_upload_size, user);
  tx.commit();
}

std::int64_t AccountStore::space_used(Id user) {
  std::lock_guard lock(mutex_);
  // An owner without a row in owner_space counts as using 0 bytes.
  return db_->scalar_int("SELECT used FROM owner_space WHERE owner_id = ?", user).value_or(0);
}

json AccountStore::user_json(Id user_id) {
  // user() and space_used() take mutex_ themselves, so both are called before this method takes
  // it. An unknown id ends here with the error from user().
  UserRow u = user(user_id);
  std::int64_t used = space_used(user_id);
  std::lock_guard lock(mutex_);
  // Stays a JSON null for a user outside any enterprise; an id whose enterprise row is absent
  // still gives an object, with an empty name.
  json enterprise = nullptr;
  if (u.enterprise_id) {
    auto name = db_->scalar_text("SELECT name FROM enterprises WHERE id = ?", *u.enterprise_id);
    enterprise = {{"type", "enterprise"}, {"id", id_text(*u.enterprise_id)}, {"name", name.value_or("")}};
  }
  return {{"type", "user"},
          {"id", id_text(u.id)},
          {"name", u.name},
          {"login", u.login},
          {"created_at", "2020-01-01T00:00:00+00:00"},
          {"modified_at", "2020-01-01T00:00:00+00:00"},
          {"language", "en"},
          {"timezone", "UTC"},
          {"space_amount", u.space_amount},
          {"space_used", used},
          {"max_upload_size", u.max_upload_size},
          {"status", "active"},
          {"job_title", ""},
          {"phone", ""},
          {"address", ""},
          {"avatar_url", base_url_ + "avatar/" + id_text(u.id)},
          {"enterprise", enterprise},
          {"hostname", base_url_}};
}

// Takes no lock, so it has to be called under mutex_ or inside a StateTransaction, as the group
// methods do. An unknown id gives an object with empty name and login rather than an error, so
// events and lists can still be built.
json AccountStore::mini_user(Id user_id) {
  auto& s = db_->query("SELECT name, login FROM users WHERE id = ?", user_id);
  if (!s.step()) return {{"type", "user"}, {"id", id_text(user_id)}, {"name", ""}, {"login", ""}};
  return {{"type", "user"}, {"id", id_text(user_id)}, {"name", s.text(0)}, {"login", s.text(1)}};
}

// ---- groups

Id AccountStore::add_group(const std::string& name) {
  StateTransaction tx(*this);
  Id id = next_id();
  db_->run("INSERT INTO groups(id, name) VALUES(?, ?)", id, name);
  tx.commit();
  return id;
}

// Takes no lock of its own; the caller has to provide the protection.
std::set<Id> AccountStore::groups_of(Id user) {
  std::set<Id> groups;
  auto& s = db_->query("SELECT group_id FROM memberships WHERE user_id = ?", user);
  while (s.step()) groups.insert(s.int64(0));
  return groups;
}

namespace {

// Builds the membership object used both as the source of group events and as an entry of
// memberships_json(), so a change of shape here reaches both.
json membership_source(Database& db, Id membership, Id group, const json& user) {
  auto name = db.scalar_text("SELECT name FROM groups WHERE id = ?", group);
  return {{"type", "group_membership"},
          {"id", id_text(membership)},
          {"user", user},
          {"group", {{"type", "group"}, {"id", id_text(group)}, {"name", name.value_or("")}}},
          {"role", "member"}};
}

}  // namespace

Id AccountStore::add_group_member(Id group, Id user) {
  StateTransaction tx(*this);
  if (!db_->scalar_int("SELECT id FROM groups WHERE id = ?", group)) throw not_found("No such group");
  // Adding a member twice returns the id of the existing membership and writes neither a second
  // row nor a second event.
  if (auto existing = db_->scalar_int("SELECT id FROM memberships WHERE group_id = ? AND user_id = ?", group, user)) {
    return *existing;
  }
  Id id = next_id();
  db_->run("INSERT INTO memberships(id, group_id, user_id) VALUES(?, ?, ?)", id, group, user);
  // The event is appended before the commit, within the same transaction as the membership row it
  // reports.
  events_.append_event(user, true,
                       EventStore::envelope("GROUP_ADD_USER", mini_user(user),
                                            membership_source(*db_, id, group, mini_user(user))));
  tx.commit();
  return id;
}

void AccountStore::remove_group_member(Id membership) {
  StateTransaction tx(*this);
  auto& s = db_->query("SELECT group_id, user_id FROM memberships WHERE id = ?", membership);
  if (!s.step()) throw not_found("No such membership");
  // Group and user are copied out before the row is deleted, because the event below still has to
  // name them.
  Id group = s.int64(0), user = s.int64(1);
  json source = membership_source(*db_, membership, group, mini_user(user));
  db_->run("DELETE FROM memberships WHERE id = ?", membership);
  events_.append_event(user, true, EventStore::envelope("GROUP_REMOVE_USER", mini_user(user), source));
  tx.commit();
}

json AccountStore::memberships_json(Id user) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<Id, Id>> rows;
  // The rows are collected first, so the name lookups in mini_user() and membership_source() do
  // not run while this statement is still being stepped.
  auto& s = db_->query("SELECT id, group_id FROM memberships WHERE user_id = ? ORDER BY id", user);
  while (s.step()) rows.emplace_back(s.int64(0), s.int64(1));
  json entries = json::array();
  json mini = mini_user(user);
  for (auto [id, group] : rows) entries.push_back(membership_source(*db_, id, group, mini));
  return {{"total_count", entries.size()}, {"entries", entries}, {"offset", 0}, {"limit", 100}};
}

// ---- devices

void AccountStore::set_device_pinning(Id user, bool enabled, int max_devices) {
  // With pinning on, a max_devices of 0 or less means no limit in check_device(). Devices noted
  // while pinning was off count as known afterwards, unless they are blocked.
  StateTransaction tx(*this);
  db_->run("UPDATE users SET device_pinning = ?, max_devices = ? WHERE id = ?", enabled, max_devices, user);
  tx.commit();
}

void AccountStore::block_device(Id user, const std::string& device_id) {
  StateTransaction tx(*this);
  // The insert also covers a device that has never signed in, so it can be blocked in advance.
  db_->run(
      "INSERT INTO devices(user_id, device_id, blocked) VALUES(?, ?, 1) "
      "ON CONFLICT(user_id, device_id) DO UPDATE SET blocked = 1",
      user, device_id);
  tx.commit();
}

std::vector<std::string> AccountStore::pinned_devices(Id user) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto& s = db_->query("SELECT device_id FROM devices WHERE user_id = ? AND blocked = 0 ORDER BY device_id", user);
  while (s.step()) out.push_back(s.text(0));
  return out;
}

json AccountStore::devices_json(Id user) {
  std::lock_guard lock(mutex_);
  json out = json::array();
  auto& s = db_->query("SELECT device_id, device_name, blocked FROM devices WHERE user_id = ? ORDER BY device_id", user);
  while (s.step()) {
    auto name = s.opt_text(1);
    // A device stored without a name is listed with a JSON null, not with an empty string.
    out.push_back({{"device_id", s.text(0)},
                   {"device_name", name ? json(*name) : json(nullptr)},
                   {"blocked", s.int64(2) != 0}});
  }
  return out;
}

// ---- tokens

namespace {

// find_token() fills this by position, so the members must keep the order of its SELECT list.
struct TokenRow {
  // One of "code", "access" or "refresh".
  std::string kind;
  Id user_id = 0;
  std::string client_id;
  std::optional<std::string> redirect_uri;
  std::int64_t expires_at = 0;
  // Set once a code or refresh token has been exchanged; either works a single time.
  bool used = false;
  bool revoked = false;
  // Set for a token that stands for the client itself; its user_id is 0.
  bool is_application = false;
};

// Looks the token up by its digest, as the plain text is not stored. Matching the kind as well
// keeps a refresh token from passing as an access token. Expiry, use and revocation are only
// reported, so each caller has to check them.
std::optional<TokenRow> find_token(Database& db, const std::string& token, const std::string& kind) {
  auto& s = db.query(
      "SELECT kind, user_id, client_id, redirect_uri, expires_at, used, revoked, is_application FROM tokens "
      "WHERE digest = ? AND kind = ?",
      sha256_hex(token), kind);
  if (!s.step()) return std::nullopt;
  return TokenRow{s.text(0), s.int64(1), s.text(2), s.opt_text(3), s.int64(4), s.int64(5) != 0, s.int64(6) != 0,
                  s.int64(7) != 0};
}

// Returns the plain token, which cannot be read back from the table later. Tokens stored with the
// same pair value are revoked together by revoke().
std::string store_token(Database& db, const std::string& kind, Id user, const std::string& client_id,
                        std::int64_t lifetime, const std::string& pair, bool is_application = false,
                        const std::optional<std::string>& redirect_uri = std::nullopt,
                        const std::optional<std::string>& device_id = std::nullopt) {
  std::string token = random_token(32);
  db.run(
      "INSERT INTO tokens(digest, kind, user_id, client_id, device_id, redirect_uri, expires_at, is_application, "
      "pair, used, revoked) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0)",
      sha256_hex(token), kind, user, client_id, device_id, redirect_uri, unix_now() + lifetime, is_application, pair);
  return token;
}

}  // namespace

std::string AccountStore::issue_authorization_code(Id user, const std::string& client_id,
                                                   const std::string& redirect_uri) {
  StateTransaction tx(*this);
  // The redirect is stored with the code so that the exchange can compare it. The code's pair
  // value is its own; the tokens issued for it later get a new one.
  std::string code =
      store_token(*db_, "code", user, client_id, kAuthorizationCodeLifetime, random_hex(8), false, redirect_uri);
  tx.commit();
  return code;
}

namespace {

// Device pinning: a pinned account accepts only known devices, up to its limit.
void check_device(Database& db, const UserRow& user, const DeviceInfo& device) {
  // Without pinning no device is refused, so a block takes effect only once pinning is on. Devices
  // with a usable id are still noted, and a repeated sign-in updates just the name and leaves the
  // blocked mark alone.
  if (!user.device_pinning) {
    if (device.id && *device.id != "0") {
      db.run(
          "INSERT INTO devices(user_id, device_id, device_name) VALUES(?, ?, ?) "
          "ON CONFLICT(user_id, device_id) DO UPDATE SET device_name = excluded.device_name",
          user.id, *device.id, device.name);
    }
    return;
  }
  if (!device.id || device.id->empty()) {
    throw OAuthError(400, "missing_device_id", "Device id is required for this account");
  }
  if (*device.id == "0") {
    throw OAuthError(400, "unsupported_device_pinning_runtime", "This runtime does not support device pinning");
  }
  auto& s = db.query("SELECT blocked FROM devices WHERE user_id = ? AND device_id = ?", user.id, *device.id);
  // A known device passes before the limit is looked at, so lowering the limit does not shut out
  // devices already accepted.
  if (s.step()) {
    if (s.int64(0) != 0) throw OAuthError(400, "unauthorized_device", "This device is not authorized");
    return;
  }
  auto count = db.scalar_int("SELECT COUNT(*) FROM devices WHERE user_id = ? AND blocked = 0", user.id).value_or(0);
  // Blocked devices do not use up the limit. With max_devices 2, a new device is added while one
  // is known and refused once two are.
  if (user.max_devices > 0 && count >= user.max_devices) {
    throw OAuthError(400, "exceeded_device_limits", "The account has reached its device limit");
  }
  db.run("INSERT INTO devices(user_id, device_id, device_name) VALUES(?, ?, ?)", user.id, *device.id, device.name);
}

}  // namespace

TokenGrant AccountStore::grant_authorization_code(const std::string& client_id, const std::string& code,
                                                  const std::optional<std::string>& redirect_uri,
                                                  const DeviceInfo& device) {
  StateTransaction tx(*this);
  auto row = find_token(*db_, code, "code");
  // All these causes share one message, so the client does not learn whether the code was unknown,
  // used, expired or issued to another client.
  if (!row || row->used || row->revoked || row->expires_at < unix_now() || row->client_id != client_id) {
    throw invalid_grant("Auth code doesn't exist or is invalid for the client");
  }
  // A code asked for with a redirect is exchanged only together with that same redirect.
  if (row->redirect_uri && (!redirect_uri || *redirect_uri != *row->redirect_uri)) {
    throw invalid_grant("The redirect URI does not match the one of the authorization request");
  }
  // Marked as used in the transaction that issues the tokens, so a second exchange of the same
  // code fails on row->used above.
  db_->run("UPDATE tokens SET used = 1 WHERE digest = ?", sha256_hex(code));
  TokenGrant grant = issue_pair(row->user_id, client_id, device);
  tx.commit();
  return grant;
}

TokenGrant AccountStore::grant_password(const std::string& client_id, const std::string& username,
                                        const std::string& password, const DeviceInfo& device) {
  // check_password() and find_user() take mutex_ themselves, so both run before the transaction is
  // opened.
  if (!check_password(username, password)) throw invalid_grant("Invalid user credentials");
  auto u = find_user(username);
  // The password check and this lookup lock separately, so the user may be gone by now; the answer
  // is the same as for a wrong password.
  if (!u) throw invalid_grant("Invalid user credentials");
  StateTransaction tx(*this);
  TokenGrant grant = issue_pair(u->id, client_id, device);
  tx.commit();
  return grant;
}

TokenGrant AccountStore::grant_refresh(const std::string& client_id, const std::string& refresh_token,
                                       const DeviceInfo& device) {
  StateTransaction tx(*this);
  auto row = find_token(*db_, refresh_token, "refresh");
  // A revoked token or one of another client is reported as invalid, while a used or outdated one
  // is reported as expired below.
  if (!row || row->revoked || row->client_id != client_id) throw invalid_grant("Invalid refresh token");
  if (row->used || row->expires_at < unix_now()) throw invalid_grant("Refresh token has expired");
  // Only the refresh token that was presented is retired. The access token issued with it keeps
  // working until its own expiry.
  db_->run("UPDATE tokens SET used = 1 WHERE digest = ?", sha256_hex(refresh_token));
  TokenGrant grant = issue_pair(row->user_id, client_id, device);
  tx.commit();
  return grant;
}

// Opens no transaction: the caller must have one open and commit it, so that the spent code or
// refresh token and the new tokens are saved together.
TokenGrant AccountStore::issue_pair(Id user_id, const std::string& client_id, const DeviceInfo& device,
                                    bool check_device_allowed) {
  auto& s = db_->query(std::string(kUserColumns) + "WHERE id = ?", user_id);
  if (!s.step()) throw invalid_grant("The user no longer exists");
  UserRow u = read_user(s);
  // Runs before any token is stored, as it throws for a device that is not allowed.
  if (check_device_allowed) check_device(*db_, u, device);
  // Both tokens carry this value, which lets revoke() find one from the other.
  std::string pair = random_hex(8);
  TokenGrant grant;
  grant.access_token = store_token(*db_, "access", u.id, client_id, options_.access_token_lifetime.count(), pair,
                                   false, std::nullopt, device.id);
  grant.refresh_token = store_token(*db_, "refresh", u.id, client_id, options_.refresh_token_lifetime.count(), pair,
                                    false, std::nullopt, device.id);
  grant.expires_in = options_.access_token_lifetime.count();
  return grant;
}

TokenGrant AccountStore::grant_for_user(Id user, const std::string& client_id) {
  StateTransaction tx(*this);
  // Passing false skips the device check, so a pinned account gets its tokens here without a
  // device id.
  TokenGrant grant = issue_pair(user, client_id, DeviceInfo{}, false);
  tx.commit();
  return grant;
}

TokenGrant AccountStore::grant_client_credentials(const std::string& client_id) {
  StateTransaction tx(*this);
  TokenGrant grant;
  // User 0 and the application mark make this a token for the client itself. No refresh token is
  // stored, so the client asks again once it expires.
  grant.access_token =
      store_token(*db_, "access", 0, client_id, options_.access_token_lifetime.count(), random_hex(8), true);
  grant.expires_in = options_.access_token_lifetime.count();
  tx.commit();
  return grant;
}

// Resolves the subject to a user and gives it an access token only. It does not go through
// issue_pair(), so there is no refresh token and no device check.
TokenGrant AccountStore::grant_assertion_subject(const std::string& client_id, const std::string& sub_type,
                                                 const std::string& sub) {
  Id user_id = 0;
  {
    // The inner block ends this transaction before the one that stores the token begins; a service
    // account made here is therefore committed first.
    StateTransaction tx(*this);
    auto sub_id = parse_int(sub);
    if (!sub_id) throw invalid_grant("Invalid subject in the assertion");
    if (sub_type == "user") {
      if (!db_->scalar_int("SELECT id FROM users WHERE id = ?", *sub_id)) throw invalid_grant("Unknown user");
      user_id = *sub_id;
    } else if (sub_type == "enterprise") {
      if (!db_->scalar_int("SELECT id FROM enterprises WHERE id = ?", *sub_id)) {
        throw invalid_grant("Unknown enterprise");
      }
      // The enterprise's service account, made on first use.
      auto existing = db_->scalar_int("SELECT id FROM users WHERE enterprise_id = ? AND is_service_account = 1",
                                      *sub_id);
      if (existing) {
        user_id = *existing;
      } else {
        user_id = next_id();
        std::string salt = random_hex(16);
        // The password is random and only its hash is kept, so nobody can sign in to this account
        // with a password; its tokens come from assertions.
        db_->run(
            "INSERT INTO users(id, login, name, password_salt, password_hash, enterprise_id, space_amount, "
            "max_upload_size, is_service_account) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1)",
            user_id, "AutomationUser_" + sub + "@quarn.local", "Service Account", salt,
            password_hash(random_token(24), salt), *sub_id, options_.default_space_amount,
            options_.default_max_upload_size);
      }
    } else {
      throw invalid_grant("Unknown subject type in the assertion");
    }
    tx.commit();
  }
  StateTransaction tx(*this);
  TokenGrant grant;
  grant.access_token =
      store_token(*db_, "access", user_id, client_id, options_.access_token_lifetime.count(), random_hex(8));
  grant.expires_in = options_.access_token_lifetime.count();
  tx.commit();
  return grant;
}

// An unknown token, or one that belongs to another client, is ignored without an error. An empty
// client_id skips the ownership test.
void AccountStore::revoke(const std::string& token, const std::string& client_id) {
  StateTransaction tx(*this);
  // Authorization codes are left out, so they cannot be revoked through this method.
  auto& s = db_->query("SELECT client_id, pair FROM tokens WHERE digest = ? AND kind != 'code'", sha256_hex(token));
  if (!s.step()) return;
  std::string owner = s.text(0);
  auto pair = s.opt_text(1);
  if (!client_id.empty() && owner != client_id) return;
  // The paired token of the same grant goes too.
  db_->run("UPDATE tokens SET revoked = 1 WHERE digest = ?", sha256_hex(token));
  // Revoking an access token thus also ends the refresh token issued with it, and the other way
  // round. Pairs from earlier or later refreshes have other values and are not touched.
  if (pair) db_->run("UPDATE tokens SET revoked = 1 WHERE pair = ? AND kind != 'code'", *pair);
  tx.commit();
}

std::optional<std::string> bearer_token(const std::optional<std::string>& authorization_header) {
  const auto& header = authorization_header;
  // "Bearer " is 7 characters long. The size is tested first, and the scheme is matched in any
  // case.
  if (!header || header->size() < 7 || !iequals(header->substr(0, 7), "Bearer ")) return std::nullopt;
  std::string token = header->substr(7);
  while (!token.empty() && token.front() == ' ') token.erase(token.begin());
  while (!token.empty() && token.back() == ' ') token.pop_back();
  // A header with nothing but spaces after the scheme counts as having no token, which
  // authenticate() reports as missing.
  if (token.empty()) return std::nullopt;
  return token;
}

std::variant<Principal, AuthFailure> AccountStore::authenticate(const std::optional<std::string>& header) {
  auto bearer = bearer_token(header);
  if (!bearer) return AuthFailure::missing;
  const std::string& token = *bearer;
  std::lock_guard lock(mutex_);
  auto row = find_token(*db_, token, "access");
  // Tested before the expiry, so a token that is both revoked and outdated is reported as invalid,
  // not as expired.
  if (!row || row->revoked) return AuthFailure::invalid;
  // The second of expiry already counts as expired: a token issued at 1000 for 3600 seconds works
  // up to 4599 and fails at 4600.
  if (row->expires_at <= unix_now()) return AuthFailure::expired;
  return Principal{row->user_id, row->is_application, row->client_id, token};
}

void AccountStore::expire_access_token(const std::string& token) {
  StateTransaction tx(*this);
  // Moves the expiry to 0 instead of setting revoked, so authenticate() answers expired and the
  // client can still use its refresh token.
  db_->run("UPDATE tokens SET expires_at = 0 WHERE digest = ? AND kind = 'access'", sha256_hex(token));
  tx.commit();
}

void AccountStore::expire_access_tokens_of(Id user) {
  StateTransaction tx(*this);
  // Refresh tokens are left out here as well, so the user's clients can go on by refreshing.
  db_->run("UPDATE tokens SET expires_at = 0 WHERE user_id = ? AND kind = 'access'", user);
  tx.commit();
}

}  // namespace quarn::local_service
