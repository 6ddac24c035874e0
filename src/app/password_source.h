// Where the password of a command-line sign-in comes from. The safe forms are standard input and
// a file that only its owner can read; a password written on the command line itself is accepted
// too, with a warning, since every local user can read a process's arguments.
//
//   PasswordSource source{.file = "/home/me/.quarn-pw"};
//   std::optional<std::string> password = read_password(source, std::cin);
//
// Stateless; any thread (the stream given is read by the calling thread).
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
};

// The password of the first source given: standard input (its first line), the file (its first
// line; it must be a regular file of this user with no permission for group or others, opened
// without following a link), or the command line. None when no source is given. Raises
// PasswordSourceError for a file that cannot be read or is not private, and for empty input.
std::optional<std::string> read_password(const PasswordSource& source, std::istream& standard_input);

}  // namespace quarn
