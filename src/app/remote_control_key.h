// The shared key of the test-harness control server and the challenge that proves a client holds it.
//
// The key never comes from the command line (every user of the machine can read a command line) and
// is never built in: it is the environment variable QUARN_REMOTE_CONTROL_KEY (which the programs
// take out of their environment as they start, so that no process they start inherits it), else the file
// "remote_control.key" in the application's data folder, which must be a regular file of this user,
// no symbolic link, readable and writable by the user alone (0600 or stricter). Trailing white space
// and line ends of the file are dropped. A key shorter than `kMinimumKeySize` bytes is refused. Every
// refusal is logged at WARNING (never with the key) and gives no key, so that the server stays off.
//
// The challenge: the server sends 32 random bytes (hexadecimal); the client answers with the
// HMAC-SHA256 of the challenge under the key (hexadecimal); the server compares in constant time.
//
// Any thread; the key taken from the environment is kept under a mutex of this module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

inline constexpr std::string_view kRemoteControlKeyVariable = "QUARN_REMOTE_CONTROL_KEY";
inline constexpr std::string_view kRemoteControlKeyFileName = "remote_control.key";

struct RemoteControlKey {
  static constexpr std::size_t kMinimumKeySize = 16;
  static constexpr std::size_t kMaximumKeySize = 4096;

  // The key from the environment (the variable, else the value `take_from_environment` took),
  // else from the key file at `key_file_sys_path` (none: the file in the application's data
  // folder); no value when neither gives a usable key.
  static std::optional<std::string> load(const std::optional<std::string>& key_file_sys_path = std::nullopt);

  // Removes the variable from this process's environment and keeps its value for `load`; called
  // by the programs before they start any thread or process.
  static void take_from_environment();

  // The key file's path in the application's data folder (the folder is not created).
  static std::string default_key_file_sys_path();

  // 32 fresh random bytes as 64 lower-case hexadecimal digits.
  static std::string new_challenge();
  // HMAC-SHA256 of `challenge` under `key`, as 64 lower-case hexadecimal digits.
  static std::string response(std::string_view key, std::string_view challenge);
  // Whether `response_text` is the response to `challenge` under `key`; the comparison takes the
  // same time wherever the first difference is.
  static bool response_matches(std::string_view key, std::string_view challenge, std::string_view response_text);
};

}  // namespace quarn
