// The desktop's Secret Service (gnome-keyring, KWallet and others, over the D-Bus session bus) as a
// credential store, through libsecret.
//
// Entries are items of the default collection with the attributes "service" and "account" under
// the schema "org.quarn.sync.Credential". Every call is bounded by the store's timeout: a locked
// keyring whose unlock prompt nobody answers, a hung service or a bus that does not answer make the
// call fail with `CredentialStoreAccessError` after the timeout, instead of holding up sign-in or
// session renewal. Each call runs libsecret's asynchronous form in a private main context on the
// calling thread, so any thread may call; calls do not share state beyond libsecret's own
// (thread-safe) connection to the service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "os/credential_store.h"

namespace quarn::os {

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // Long enough for a person to answer an unlock prompt, short enough that a hung store does not
  // look like a hung program.
  static constexpr std::chrono::milliseconds DEFAULT_CALL_TIMEOUT{15000};

  explicit SecretServiceCredentialStore(std::chrono::milliseconds call_timeout = DEFAULT_CALL_TIMEOUT);

  std::chrono::milliseconds call_timeout() const { return call_timeout_; }

  std::string name() const override;
  void set_password(std::string_view service, std::string_view account, std::string_view password) override;
  // `CredentialDecodeError` when the stored secret is not UTF-8 text.
  std::optional<std::string> get_password(std::string_view service, std::string_view account) override;
  void delete_password(std::string_view service, std::string_view account) override;

 private:
  std::chrono::milliseconds call_timeout_;
};

// Whether a session bus is reachable and a Secret Service on it answers (opens a session) within
// the timeout. Never raises; a failure is described in `*why` when given.
bool secret_service_answers(std::chrono::milliseconds timeout, std::string* why = nullptr);

}  // namespace quarn::os
