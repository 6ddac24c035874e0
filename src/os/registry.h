// A registry of our own: keys of typed values kept in JSON files, standing in for the Windows
// registry that the program reads for administrator policy and writes for per-user settings.
//
// Two hives:
// - HKEY_LOCAL_MACHINE: administrator policy, the JSON file /etc/quarn-sync/registry.json (the
//   environment variable QUARN_HKLM_REGISTRY_FILE names another file). Read-only for the program.
//   As only administrators may write the Windows machine hive, the file is used only when owned by
//   root and not writable by group or others; otherwise, or when it cannot be parsed, it is ignored
//   and the hive reads as empty; the hive keeps a warning for its caller to pass on
//   (`take_ignored_file_warning`).
// - HKEY_CURRENT_USER: "registry.json" in the user's configuration folder for the program
//   ($XDG_CONFIG_HOME/quarn-sync, or ~/.config/quarn-sync; QUARN_HKCU_REGISTRY_FILE names another
//   file). Writable; written through a temporary file, fsync and rename, mode 0600 in a 0700
//   folder. A file that cannot be parsed is never overwritten: every access raises
//   `RegistryCorruptError` until it is repaired.
//
// File layout: one JSON object whose members are key paths ("SOFTWARE\\Quarn\\QuarnSync"), each an
// object of values in file order. A value is either {"type": "REG_DWORD" (or the type's number),
// "data": ...} or a shorthand: a text is REG_SZ, a whole number from 0 to 4294967295 is REG_DWORD,
// a list of texts is REG_MULTI_SZ. REG_BINARY data is a text of hex digits. A key's subkeys are the
// keys whose path extends it by one component, in file order. Key paths and value names compare
// without regard to ASCII case, as on Windows.
//
// Not-found errors are `OSError`s with ENOENT and the Windows code ERROR_FILE_NOT_FOUND, as the
// Windows registry reports them, of two distinct classes (`RegistryKeyNotFoundError`,
// `RegistryValueNotFoundError`). Thread-safe: every operation reads the file afresh (an
// administrator's change is seen at once); writes of one process are serialised by a mutex and,
// between processes, by an advisory lock on a sibling ".lock" file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/os_error.h"

namespace quarn::os {

// Value types as the Windows registry numbers them.
inline constexpr int REG_NONE = 0;
inline constexpr int REG_SZ = 1;
inline constexpr int REG_EXPAND_SZ = 2;
inline constexpr int REG_BINARY = 3;
inline constexpr int REG_DWORD = 4;
inline constexpr int REG_MULTI_SZ = 7;
inline constexpr int REG_QWORD = 11;

enum class RegistryRoot { HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER };

std::string_view registry_root_name(RegistryRoot root) noexcept;
std::string_view registry_type_name(int type) noexcept;

// The data of a value: text (REG_SZ, REG_EXPAND_SZ), 32-bit or 64-bit number (REG_DWORD,
// REG_QWORD), list of texts (REG_MULTI_SZ) or bytes (REG_BINARY and anything else).
using RegistryData =
    std::variant<std::string, std::uint32_t, std::uint64_t, std::vector<std::string>, std::vector<std::uint8_t>>;

// A value as the registry functions return it: (name, data, type).
struct RegistryValue {
  std::string name;
  RegistryData data;
  int type = REG_NONE;

  bool operator==(const RegistryValue&) const = default;
};

std::string registry_data_to_string(const RegistryData& data);

class RegistryError : public OSError {
 public:
  using OSError::OSError;
};
class RegistryKeyNotFoundError : public RegistryError {
 public:
  explicit RegistryKeyNotFoundError(const std::string& key_path);
};
class RegistryValueNotFoundError : public RegistryError {
 public:
  RegistryValueNotFoundError(const std::string& key_path, const std::string& value_name);
};
class RegistryCorruptError : public RegistryError {
 public:
  RegistryCorruptError(const std::filesystem::path& file, const std::string& reason);
};

// An open key: the values and subkeys it had when it was opened. Enumeration by index, as the
// Windows interface offers it; an index past the end gives no value.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual const std::string& path() const = 0;
  virtual std::size_t value_count() const = 0;
  virtual std::optional<RegistryValue> enum_value(std::size_t index) const = 0;
  virtual std::size_t subkey_count() const = 0;
  virtual std::optional<std::string> enum_subkey(std::size_t index) const = 0;
  // The named value; `RegistryValueNotFoundError` when the key has none of that name.
  virtual RegistryValue query_value(std::string_view name) const = 0;
};

struct RegistryHiveOptions {
  std::filesystem::path file;
  bool writable = false;
  // When set, the file is used only if owned by this user and not writable by group or others;
  // an untrusted or unparsable file is then ignored (the hive reads as empty) and a warning kept.
  std::optional<uid_t> required_owner;
};

class RegistryHive {
 public:
  explicit RegistryHive(RegistryHiveOptions options);
  RegistryHive(const RegistryHive&) = delete;
  RegistryHive& operator=(const RegistryHive&) = delete;

  const std::filesystem::path& file() const { return options_.file; }
  bool writable() const { return options_.writable; }

  // Opens a key; `RegistryKeyNotFoundError` when it does not exist.
  std::unique_ptr<RegistryKey> open_key(std::string_view key_path) const;
  bool key_exists(std::string_view key_path) const;

  // Writes (writable hives only, else an EACCES `RegistryError`). `set_value` creates the key.
  void create_key(std::string_view key_path);
  void set_value(std::string_view key_path, const RegistryValue& value);
  void delete_value(std::string_view key_path, std::string_view value_name);
  // Deletes the key with its subkeys.
  void delete_key(std::string_view key_path);

  // "Ignoring registry file <file>: <reason>" when a read since the last call found the file
  // untrusted or unparsable for a reason not told before (each reason is told once, until another
  // one comes); no value otherwise. For the caller's log.
  std::optional<std::string> take_ignored_file_warning() const;

 private:
  struct Contents;
  Contents load() const;
  void store(const Contents& contents);
  template <typename Change>
  void modify(Change&& change);

  RegistryHiveOptions options_;
  std::mutex write_mutex_;               // serialises this process's writes
  mutable std::mutex warning_mutex_;     // guards last_warning_ and pending_warning_
  mutable std::string last_warning_;     // an ignored file is reported once per reason
  mutable std::optional<std::string> pending_warning_;  // not yet taken by the caller
};

// The process's hives (made on first use from the environment), and a scoped replacement for tests.
std::shared_ptr<RegistryHive> registry_hive(RegistryRoot root);
std::filesystem::path default_registry_file(RegistryRoot root);

class ScopedRegistryHiveOverride {
 public:
  ScopedRegistryHiveOverride(RegistryRoot root, std::shared_ptr<RegistryHive> hive);
  ~ScopedRegistryHiveOverride();
  ScopedRegistryHiveOverride(const ScopedRegistryHiveOverride&) = delete;
  ScopedRegistryHiveOverride& operator=(const ScopedRegistryHiveOverride&) = delete;

 private:
  RegistryRoot root_;
  std::shared_ptr<RegistryHive> previous_;
};

}  // namespace quarn::os
