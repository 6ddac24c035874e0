// Where the password of a command-line sign-in comes from. The safe forms are standard input, a
// file that only its owner can read, and the environment variable QUARN_SYNC_PASSWORD (a process's
// environment is readable by its user alone); a password written on the command line itself is
// accepted too, with a warning, since every local user can read a process's arguments.
//
//   PasswordSource source{.file = "/home/me/.quarn-pw"};
//   std::optional<std::string> password = read_password(source, std::cin);
//
// Stateless; any thread (the stream given is read by the calling thread), except
// `read_command_line_password`, which changes the environment: the start-up calls it once, on the
// main thread, before other threads read the environment.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>

namespace quarn {

class PasswordSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PasswordSource {
  std::optional<std::string> command_line;       // "--password VALUE": accepted with a warning
  std::optional<std::filesystem::path> file;     // "--password-file PATH"
  bool standard_input = false;                   // "--password-stdin"
  std::optional<std::string> environment;        // the value of QUARN_SYNC_PASSWORD
};

struct ParsedArguments;

inline constexpr const char* kPasswordEnvironmentVariable = "QUARN_SYNC_PASSWORD";

// The password of the first source given: standard input (its first line), the file (its first
// line; it must be a regular file of this user with no permission for group or others, opened
// without following a link), the environment, or the command line. None when no source is given. Raises
// PasswordSourceError for a file that cannot be read or is not private, and for empty input.
std::optional<std::string> read_password(const PasswordSource& source, std::istream& standard_input);

// The password of a direct sign-in as the command line and the environment give it: --password-stdin,
// --password-file, QUARN_SYNC_PASSWORD, -pw/--password (see read_password). The variable is removed
// from the environment once read, so that no program this one starts inherits it.
std::optional<std::string> read_command_line_password(const ParsedArguments& arguments, std::istream& standard_input);

}  // namespace quarn
