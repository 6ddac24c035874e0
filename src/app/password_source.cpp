/*
 * Picks one password out of several possible sources and returns it, or throws
 * PasswordSourceError. read_command_line_password gathers the parsed arguments and the environment
 * variable into a PasswordSource; read_password then takes the first source set, in the order
 * standard input, file, environment, command line, and does not look at those after it. Text from
 * the stream or the file is cut to its first line, while the other two are taken whole.
 */
#include "app/password_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/command_line_parser.h"
#include "log/log.h"
#include "os/unique_fd.h"

namespace quarn {
namespace {

constexpr std::size_t kMaxPasswordFile = 64 * 1024;

std::string first_line(std::string text) {
  // Without a newline, find gives npos and the whole text stays; "abc\r\nxyz" becomes "abc".
  // Spaces are kept, since they may belong to the password.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string read_private_password_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check for a regular
  // file below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw PasswordSourceError(fmt::format("Cannot open the password file {}: {}", path.string(), std::strerror(errno)));
  }
  os::UniqueFd owned(fd);
  struct stat st {};
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw PasswordSourceError(fmt::format("The password file {} is not a regular file", path.string()));
  }
  // Mode 0640 leaves 040 under the mask and is refused; 0600 and 0400 leave 0 and pass.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw PasswordSourceError(fmt::format(
        "The password file {} must belong to this user and be readable by nobody else (mode 0600)", path.string()));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PasswordSourceError(fmt::format("Cannot read the password file {}", path.string()));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxPasswordFile) {
      throw PasswordSourceError(fmt::format("The password file {} is too large", path.string()));
    }
  }
  return first_line(std::move(text));
}

}  // namespace

std::optional<std::string> read_password(const PasswordSource& source, std::istream& standard_input) {
  std::optional<std::string> password;
  if (source.standard_input) {
    std::string line;
    std::getline(standard_input, line);
    password = first_line(std::move(line));
  } else if (source.file) {
    password = read_private_password_file(*source.file);
  } else if (source.environment) {
    password = source.environment;
  } else if (source.command_line) {
    QLOG_WARNING(
        "A password given on the command line can be read by every user of this computer; pass it on standard "
        "input (--password-stdin) or in a file only you can read (--password-file)");
    password = source.command_line;
  } else {
    return std::nullopt;
  }
  // This covers each source: end of input, a file that starts with a newline and a variable set to
  // nothing all end here.
  if (password->empty()) throw PasswordSourceError("The password given is empty");
  return password;
}

std::optional<std::string> read_command_line_password(const ParsedArguments& arguments, std::istream& standard_input) {
  PasswordSource source{.command_line = arguments.password, .standard_input = arguments.password_stdin};
  if (arguments.password_file) source.file = *arguments.password_file;
  if (const char* value = std::getenv(kPasswordEnvironmentVariable)) {
    // The value points into the environment, so it is copied before the variable is removed. The
    // removal happens even when a source of higher rank wins.
    source.environment = value;
    ::unsetenv(kPasswordEnvironmentVariable);
  }
  return read_password(source, standard_input);
}

}  // namespace quarn
