// The program's command line: the option table, the parsed record, the usage text, and the
// argument list as the log may show it.
//
//   const ParsedArguments& arguments = CommandLineParser::get_shared_instance().parsed_arguments();
//   if (arguments.maximized) ...
//
// Only options of the table are recognised; every other argument is collected and dropped, so that
// a command line meant for another part of the system (`--open-file PATH`, which a second instance
// hands to the first) never stops the start. A long option may be shortened to any prefix that names
// one option alone (the password's own safe forms, `--password-stdin` and `--password-file`, only
// in full); its value follows as the next argument or after "=". A short option takes its value as
// the next argument or after "="; the one-letter ones (`-o`, `-u`, `-n`) also joined directly
// (`-nquarn`). A next argument that starts with "-" is never taken as a value. Options after "--"
// are not recognised. An option given twice keeps its last value (`-o` keeps every one, in order).
//
// A malformed line (a missing value, a non-integer `-ppid` or `-ps`, a `-ppid` that is not a
// positive process id, an `-n` other than "local" or "quarn", an ambiguous prefix, a value given to
// a switch) is a CommandLineError for `parse_arguments`; `parsed_arguments()` prints the usage and
// the error to standard error and ends the process with exit code 2. `-h`/`--help` prints the
// usage and ends it with 0.
//
// Threads: the parser is a singleton created on first use; the record is made once, on the first
// call of `parsed_arguments()` (under the parser's mutex) and never changes afterwards, so any
// thread may read it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/singleton.h"

namespace quarn {

class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parsed command line: one field per option, named after its long form. An absent switch reads
// false; an absent option with a value reads empty.
struct ParsedArguments {
  std::vector<std::string> overrides;  // -o/--override: one text per occurrence
  std::optional<std::string> username;
  bool minimized = false;
  bool maximized = false;
  std::optional<std::string> password;       // -pw/--password
  bool password_stdin = false;               // --password-stdin
  std::optional<std::string> password_file;  // --password-file
  bool verbose = false;
  bool quiet = false;
  bool command_line = false;
  bool call_graph_profile = false;
  bool process_sample = false;
  std::optional<std::int64_t> profile_snapshot_period;
  bool slow_mode = false;
  bool diagnostics_mode = false;
  std::optional<std::string> no_changes_expected;  // "local" or "quarn"
  std::optional<pid_t> parent_process_id;
  std::optional<std::string> log_file_sys_path;
  bool compile_mode = false;
  bool no_launch_morvik = false;
  bool no_launch_ui = false;
  std::optional<std::string> send_metric;
  std::optional<std::string> logs_folder;
  bool version = false;
  bool help = false;

  // The arguments the parser did not know, in order.
  std::vector<std::string> unknown_arguments;
  // Positions (in the parsed list) of the arguments whose value the log must not show, those of
  // the password and of the overrides (which may set a proxy's password): `-pw VALUE` marks the
  // value, `--pas=VALUE` the argument itself.
  std::vector<std::size_t> masked_argument_positions;

  // Whether `-n` names this side ("local" or "quarn").
  bool expects_no_changes(std::string_view side) const { return no_changes_expected == side; }
};

// Parses `arguments` (without the program name). Throws CommandLineError for a malformed line.
ParsedArguments parse_arguments(const std::vector<std::string>& arguments);

// The program whose command line is read: it names the program in the usage and in the parser's
// messages, and the usage lists only the options that program acts on.
enum class CommandLineProgram { DESKTOP, COMMAND_LINE_RUN };

// The program's name as the user types it ("quarn-sync", "quarn-sync-cli").
std::string_view command_line_program_name(CommandLineProgram program);

// The usage: the synopsis, every option the program acts on with its help, the environment and
// the exit codes.
std::string command_line_usage(CommandLineProgram program = CommandLineProgram::DESKTOP);

// What stands in the log for a password or an override.
inline constexpr std::string_view kPasswordMask = "********";

// `arguments` (as parsed into `parsed`) with every argument that carried a password or an
// override, and every argument equal to the password, replaced by the mask; for "OPTION=VALUE" only
// the value is replaced.
std::vector<std::string> masked_arguments(const std::vector<std::string>& arguments, const ParsedArguments& parsed);

// The arguments that start this program again as the user started it: every option of `parsed`
// in its long form, without what must not be given twice: the password (a restart after a logout
// must not sign in again, and an argument list can be read by every user), the parent process
// (long gone), compile mode, help and version. Arguments the parser did not know are dropped.
std::vector<std::string> arguments_for_restart(const ParsedArguments& parsed);

class CommandLineParser final : public Singleton<CommandLineParser> {
 public:
  static constexpr bool explicit_init_required = false;

  // The process's own arguments, read from /proc/self/cmdline.
  CommandLineParser();
  // Given arguments (without the program name).
  explicit CommandLineParser(std::vector<std::string> arguments);

  // Which program's usage and name the first parse prints (DESKTOP unless set before it).
  void set_program(CommandLineProgram program);

  // Parsed on the first call; the same record afterwards. A malformed line, or -h, ends the process.
  const ParsedArguments& parsed_arguments();
  // The arguments as given (without the program name).
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  const std::vector<std::string> arguments_;
  std::mutex mutex_;  // guards the first parse and the program
  CommandLineProgram program_ = CommandLineProgram::DESKTOP;
  std::optional<ParsedArguments> parsed_;
};

}  // namespace quarn
