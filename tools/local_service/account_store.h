// The accounts of the loopback service: OAuth clients, enterprises, users with their passwords and
// limits, groups, devices (with device pinning), and the tokens of every grant.
//
// A store of ServiceState; any thread may call the public operations (each takes the state's
// mutex). The helpers after "With the state's mutex held" are for the other stores, which call them
// inside their own transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "local_service/event_store.h"
#include "local_service/service_types.h"
#include "local_service/state_core.h"

namespace quarn::local_service {

class AccountStore : public StoreBase {
 public:
  AccountStore(StateCore& core, EventStore& events) : StoreBase(core), events_(events) {}

  void add_client(const std::string& client_id, const std::string& client_secret);
  bool client_valid(const std::string& client_id, const std::string& client_secret);
  bool client_exists(const std::string& client_id);
  Id add_enterprise(const std::string& name);
  Id add_user(const std::string& login, const std::string& password, const std::string& name = "",
              std::optional<Id> enterprise_id = std::nullopt);
  std::optional<UserRow> find_user(const std::string& login);
  std::optional<UserRow> find_user(Id id);
  UserRow user(Id id);
  bool check_password(const std::string& login, const std::string& password);
  void set_user_limits(Id user, std::optional<std::int64_t> space_amount, std::optional<std::int64_t> max_upload_size);
  json user_json(Id user);  // users/me
  std::int64_t space_used(Id user);

  Id add_group(const std::string& name);
  Id add_group_member(Id group, Id user);  // emits GROUP_ADD_USER
  void remove_group_member(Id membership);  // emits GROUP_REMOVE_USER
  json memberships_json(Id user);

  void set_device_pinning(Id user, bool enabled, int max_devices);
  void block_device(Id user, const std::string& device_id);
  std::vector<std::string> pinned_devices(Id user);
  // [{"device_id", "device_name" (null when none was sent), "blocked"}] in device id order.
  json devices_json(Id user);

  std::string issue_authorization_code(Id user, const std::string& client_id, const std::string& redirect_uri);
  TokenGrant grant_authorization_code(const std::string& client_id, const std::string& code,
                                      const std::optional<std::string>& redirect_uri, const DeviceInfo& device);
  TokenGrant grant_password(const std::string& client_id, const std::string& username, const std::string& password,
                            const DeviceInfo& device);
  TokenGrant grant_refresh(const std::string& client_id, const std::string& refresh_token, const DeviceInfo& device);
  TokenGrant grant_client_credentials(const std::string& client_id);
  // Control: tokens without a sign-in (no device, so device pinning does not apply).
  TokenGrant grant_for_user(Id user, const std::string& client_id);
  // Access token of a user given by a verified assertion (JWT bearer grant).
  TokenGrant grant_assertion_subject(const std::string& client_id, const std::string& sub_type, const std::string& sub);
  // Revokes the token and its pair; with a client id only when the token was issued to that client.
  void revoke(const std::string& token, const std::string& client_id = "");
  std::variant<Principal, AuthFailure> authenticate(const std::optional<std::string>& authorization_header);
  void expire_access_token(const std::string& token);
  void expire_access_tokens_of(Id user);

  // With the state's mutex held:
  json mini_user(Id user);
  std::set<Id> groups_of(Id user);

 private:
  // Checks (and registers) the device unless `check_device` is false (tokens issued by control).
  TokenGrant issue_pair(Id user, const std::string& client_id, const DeviceInfo& device, bool check_device = true);

  EventStore& events_;
};

}  // namespace quarn::local_service
