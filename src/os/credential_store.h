// The credential-store facility: set, get and delete of one password by (service, account), over
// whichever store the platform offers (the Secret Service, an encrypted file).
//
// A store reports its failures through the `CredentialStoreError` family below, or through
// `OSError` for a file-system failure:
// - `PasswordSetError`: the password could not be stored;
// - `PasswordDeleteError`: there was nothing to delete, or the store refused to delete it;
// - `CredentialParseError`: the store's file does not parse (damaged, truncated, wrong key);
// - `CredentialFormatVersionError`: the store's file was written by a newer program in a format
//   this one does not read; it is whole, and must be kept as it is;
// - `CredentialDecodeError`: a stored password is not text (valid UTF-8);
// - `CredentialStoreAccessError`: the store could not be reached or refused the call;
//   `CredentialStoreNoAnswerError`, one of them, when it did not answer in time (a keyring that
//   hangs, or no keyring on the bus).
// No error text ever carries a password. Implementations are safe to call from any thread; callers
// that need a read to see a whole write of another thread serialise the calls themselves.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::os {

class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PasswordSetError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

class PasswordDeleteError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

class CredentialParseError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

// Not a parse error: nothing is wrong with the file, so nothing may empty it.
class CredentialFormatVersionError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

class CredentialDecodeError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

class CredentialStoreAccessError : public CredentialStoreError {
 public:
  using CredentialStoreError::CredentialStoreError;
};

class CredentialStoreNoAnswerError : public CredentialStoreAccessError {
 public:
  using CredentialStoreAccessError::CredentialStoreAccessError;
};

class CredentialStore {
 public:
  CredentialStore() = default;
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;
  virtual ~CredentialStore() = default;

  // A short description of the store for log lines (never a secret).
  virtual std::string name() const = 0;

  // Stores the password, replacing one stored before for the same service and account.
  virtual void set_password(std::string_view service, std::string_view account, std::string_view password) = 0;
  // The stored password, or no value when none is stored.
  virtual std::optional<std::string> get_password(std::string_view service, std::string_view account) = 0;
  // Deletes the stored password; `PasswordDeleteError` when none is stored.
  virtual void delete_password(std::string_view service, std::string_view account) = 0;

  // What the store repaired on its own during the calls since the last time (each a sentence for
  // the caller's log, to be told as a warning), oldest first; also after a call that failed. Empty
  // for stores that repair nothing.
  virtual std::vector<std::string> take_repairs() { return {}; }
};

}  // namespace quarn::os
