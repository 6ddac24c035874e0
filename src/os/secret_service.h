// The desktop's Secret Service (gnome-keyring, KWallet and others, over the D-Bus session bus) as a
// credential store, through libsecret.
//
// Entries are items of the default collection with the attributes "service" and "account" under
// the schema "org.quarn.sync.Credential". Every call is bounded: a hung service or a bus that does
// not answer make the call fail with `CredentialStoreNoAnswerError` after the store's call timeout,
// instead of holding up sign-in or session renewal. A call that the keyring will answer with a
// prompt for a person (the default collection is locked: "unlock"; or missing, at the keyring's
// first use: "Choose password for new keyring") gets the prompt timeout instead, the time a person
// needs to read and answer it; the store asks the service which case it is before each call. Each call runs libsecret's asynchronous form in a private main context on the
// calling thread, so any thread may call; calls do not share state beyond libsecret's own
// (thread-safe) connection to the service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "os/credential_store.h"

namespace quarn::os {

// What a call on the default collection meets.
enum class KeyringState {
  ready,           // the default collection is there and unlocked
  locked,          // it is locked: a call prompts the user to unlock it
  no_collection,   // there is none (the keyring's first use): storing prompts to create it
  unreachable,     // no Secret Service answers
};

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  // Short enough that a hung store does not look like a hung program.
  static constexpr std::chrono::milliseconds DEFAULT_CALL_TIMEOUT{15000};
  // Long enough for a person to read a prompt, choose a password and type it twice.
  static constexpr std::chrono::milliseconds DEFAULT_PROMPT_TIMEOUT{std::chrono::minutes(5)};

  explicit SecretServiceCredentialStore(std::chrono::milliseconds call_timeout = DEFAULT_CALL_TIMEOUT,
                                        std::chrono::milliseconds prompt_timeout = DEFAULT_PROMPT_TIMEOUT);

  std::chrono::milliseconds call_timeout() const { return call_timeout_; }
  std::chrono::milliseconds prompt_timeout() const { return prompt_timeout_; }

  std::string name() const override;
  void set_password(std::string_view service, std::string_view account, std::string_view password) override;
  // `CredentialDecodeError` when the stored secret is not UTF-8 text.
  std::optional<std::string> get_password(std::string_view service, std::string_view account) override;
  void delete_password(std::string_view service, std::string_view account) override;

 private:
  // The timeout of the next call (`what`): the prompt timeout when the keyring will prompt for it.
  // `CredentialStoreNoAnswerError` when the service does not answer the question.
  std::chrono::milliseconds timeout_of_next_call(std::string_view what) const;

  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds prompt_timeout_;
};

// Whether a session bus is reachable and a Secret Service on it answers (opens a session) within
// the timeout. Never raises; a failure is described in `*why` when given.
bool secret_service_answers(std::chrono::milliseconds timeout, std::string* why = nullptr);

// The state of the service's default collection, asked within the timeout (each of its two calls).
// Never raises; `unreachable` is described in `*why` when given.
KeyringState secret_service_keyring_state(std::chrono::milliseconds timeout, std::string* why = nullptr);

}  // namespace quarn::os
