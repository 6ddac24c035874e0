/*
 * Turns the process's arguments into a ParsedArguments value and writes the usage text, both from
 * one option table. parse_arguments finds the table entry for each option and lets the entry's
 * function store the value; unknown arguments are collected, while an ambiguous name or a misused
 * option throws CommandLineError. CommandLineParser does this on first access under a mutex, keeps
 * the result, and ends the process for help or a malformed line. Positions recorded while parsing
 * let masked_arguments hide values, and arguments_for_restart writes parsed values back as
 * options.
 */
#include "app/command_line_parser.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace quarn {
namespace {

// A SWITCH refuses a value, the other two require one. The parser treats TEXT and INTEGER alike:
// the number check sits in the entry's apply function, so a new INTEGER entry has to call
// integer_argument itself.
enum class Kind { SWITCH, TEXT, INTEGER };

// The table fills these members by position, so a new one belongs at the end, with a default; put
// between the three flags, it would shift their values without a compile error.
struct Option {
  std::string_view short_form;  // "" when the option has none
  std::string_view long_form;
  Kind kind;
  std::string_view metavar;
  std::string_view help;
  // Gets an empty value for a switch. The last parameter is the "-n/--no_changes_expected" form
  // for error messages, not what the user typed.
  void (*apply)(ParsedArguments&, const std::string& value, std::string_view spelled);
  bool full_name_only = false;  // never matched by a shortened long form
  bool masked_in_log = false;  // its value never shows in the log
  bool desktop_only = false;  // the command-line run accepts it but does nothing with it
};

std::string option_names(const Option& option) {
  return option.short_form.empty() ? std::string(option.long_form)
                                   : fmt::format("{}/{}", option.short_form, option.long_form);
}

// Python-like int(): an optional sign and decimal digits.
std::optional<std::int64_t> integer_value(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: error reports text without digits and numbers beyond 64 bits, while end
  // reveals trailing text, as in "12x", which from_chars reads as 12 without an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::int64_t integer_argument(const std::string& value, std::string_view spelled) {
  auto number = integer_value(value);
  if (!number) throw CommandLineError(fmt::format("argument {}: invalid int value: '{}'", spelled, value));
  return *number;
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in Option. A
// repeated text option overwrites its earlier value, unlike --override, which collects them.
#define QUARN_SET(field) [](ParsedArguments& a, const std::string& v, std::string_view) { a.field = v; }
#define QUARN_SWITCH(field) [](ParsedArguments& a, const std::string&, std::string_view) { a.field = true; }

const std::vector<Option>& option_table() {
  // A local static is initialised once even when several threads arrive together. The table is
  // const, so the entry pointers that find_long and find_short return stay valid. Its order is the
  // order of the help text.
  static const std::vector<Option> table = {
      {"-h", "--help", Kind::SWITCH, "", "show this help message and exit", QUARN_SWITCH(help)},
      {"-o", "--override", Kind::TEXT, "OVERRIDE",
       "{name of configuration setting to override}={value of configuration setting to override}; several "
       "settings separated by blanks, with shell-like quoting",
       [](ParsedArguments& a, const std::string& v, std::string_view) { a.overrides.push_back(v); }, false, true},
      {"-u", "--username", Kind::TEXT, "USERNAME", "the quarn username to log in as", QUARN_SET(username)},
      {"-m", "--minimized", Kind::SWITCH, "", "run minimized", QUARN_SWITCH(minimized), false, false, true},
      {"-x", "--maximized", Kind::SWITCH, "", "run maximized", QUARN_SWITCH(maximized), false, false, true},
      {"-pw", "--password", Kind::TEXT, "PASSWORD",
       "the password for the quarn username (readable by every local user: prefer --password-stdin, "
       "--password-file or QUARN_SYNC_PASSWORD)",
       QUARN_SET(password), false, true},
      {"", "--password-stdin", Kind::SWITCH, "", "read the password for the quarn username from standard input",
       QUARN_SWITCH(password_stdin), true},
      {"", "--password-file", Kind::TEXT, "FILE",
       "read the password for the quarn username from FILE (mode 0600, owned by you)", QUARN_SET(password_file), true},
      {"-v", "--verbose", Kind::SWITCH, "", "increase logging verbosity", QUARN_SWITCH(verbose)},
      {"-q", "--quiet", Kind::SWITCH, "", "suppress all but the most important logs", QUARN_SWITCH(quiet)},
      {"-c", "--command-line", Kind::SWITCH, "", "run in command line mode", QUARN_SWITCH(command_line), false, false,
       true},
      {"-y", "--call-graph-profile", Kind::SWITCH, "", "turn on the developer call-graph profiler",
       QUARN_SWITCH(call_graph_profile)},
      {"-pt", "--process-sample", Kind::SWITCH, "", "turn on the developer process-metrics sampler",
       QUARN_SWITCH(process_sample)},
      {"-ps", "--profile-snapshot-period", Kind::INTEGER, "PROFILE_SNAPSHOT_PERIOD",
       "profile snapshot period in seconds",
       [](ParsedArguments& a, const std::string& v, std::string_view spelled) {
         a.profile_snapshot_period = integer_argument(v, spelled);
       }},
      {"-s", "--slow-mode", Kind::SWITCH, "", "disable internal optimizations and caching", QUARN_SWITCH(slow_mode)},
      {"-d", "--diagnostics-mode", Kind::SWITCH, "", "enable diagnostics features", QUARN_SWITCH(diagnostics_mode),
       false, false, true},
      {"-n", "--no_changes_expected", Kind::TEXT, "{local,quarn}", "no FS changes expected.",
       [](ParsedArguments& a, const std::string& v, std::string_view spelled) {
         if (v != "local" && v != "quarn") {
           throw CommandLineError(
               fmt::format("argument {}: invalid choice: '{}' (choose from 'local', 'quarn')", spelled, v));
         }
         a.no_changes_expected = v;
       }},
      {"-ppid", "--parent-process-id", Kind::INTEGER, "PARENT_PROCESS_ID",
       "wait for <parent_process_id> to die before running",
       [](ParsedArguments& a, const std::string& v, std::string_view spelled) {
         const std::int64_t pid = integer_argument(v, spelled);
         // 0 and negative ids name process groups (and -1 every process) for kill(): never a parent.
         if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
           throw CommandLineError(fmt::format("argument {}: not a process id: '{}'", spelled, v));
         }
         // The range check above keeps the cast from losing bits; with a 32-bit pid_t, 4294967297
         // would otherwise become process 1.
         a.parent_process_id = static_cast<pid_t>(pid);
       }},
      {"-lf", "--log-file-sys-path", Kind::TEXT, "LOG_FILE_SYS_PATH",
       "specify log file path. Defaults to system app data folder.", QUARN_SET(log_file_sys_path)},
      {"", "--logs-folder", Kind::TEXT, "DIR",
       "write the log to \"<app name>-<version>.log\" in DIR (made when missing) in place of the application's "
       "logs folder, rotated daily",
       QUARN_SET(logs_folder)},
      {"-cm", "--compile-mode", Kind::SWITCH, "",
       "Start sync in compile mode.  This is used for packaging the application, and will not run sync in a "
       "usable mode.",
       QUARN_SWITCH(compile_mode), false, false, true},
      {"", "--no-launch-morvik", Kind::SWITCH, "",
       "Launch Sync without launching Morvik.  In this mode Sync will not launch Morvik but will wait for Morvik "
       "to be launched.",
       QUARN_SWITCH(no_launch_morvik)},
      {"", "--no-launch-ui", Kind::SWITCH, "",
       "Launch Sync without launching external UI. In this mode Sync will not launch the UI process, and will "
       "connect to it on demand.",
       QUARN_SWITCH(no_launch_ui)},
      {"-met", "--send-metric", Kind::TEXT, "SEND_METRIC",
       "send a launch metric. The value given is the start sync_app status", QUARN_SET(send_metric)},
      {"", "--version", Kind::SWITCH, "", "print the version and exit", QUARN_SWITCH(version)},
  };
  return table;
}

#undef QUARN_SET
#undef QUARN_SWITCH

// The option a long argument names: its full name, else the one option it is a prefix of.
const Option* find_long(std::string_view name) {
  const auto& table = option_table();
  // Full names are tried first because the prefix search skips full_name_only entries:
  // --password-file would never be found there.
  for (const Option& option : table) {
    if (option.long_form == name) return &option;
  }
  std::vector<const Option*> candidates;
  // "--verb" finds --verbose, but "--ver" also fits --version and throws. "--pass" means
  // --password, as the two longer password options are full_name_only, and "--password-f" fits
  // nothing. A new option can make a prefix ambiguous that worked before.
  for (const Option& option : table) {
    if (!option.full_name_only && option.long_form.starts_with(name)) candidates.push_back(&option);
  }
  if (candidates.size() > 1) {
    std::string names;
    for (const Option* option : candidates) names += fmt::format("{}{}", names.empty() ? "" : ", ", option->long_form);
    throw CommandLineError(fmt::format("ambiguous option: {} could match {}", name, names));
  }
  return candidates.empty() ? nullptr : candidates.front();
}

const Option* find_short(std::string_view name) {
  // Short forms match whole, and some have several letters: "-pt" is one option. Switches cannot
  // be bundled, so "-vq" ends up among the unknown arguments.
  for (const Option& option : option_table()) {
    if (!option.short_form.empty() && option.short_form == name) return &option;
  }
  return nullptr;
}

// Whether an argument reads as an option rather than a value ("-5" is a number).
bool looks_like_option(std::string_view argument) {
  // A lone "-" counts as a value. Text such as "-abc" reads as an option, so as a value it has to
  // be joined: "--password=-abc".
  if (argument.size() < 2 || argument.front() != '-') return false;
  return !integer_value(argument.substr(1)).has_value();
}

std::string help_line(const Option& option) {
  // The four blanks stand in for "-h, ", so that long names line up with those of one-letter
  // options.
  std::string names = option.short_form.empty() ? fmt::format("    {}", option.long_form)
                                                : fmt::format("{}, {}", option.short_form, option.long_form);
  if (option.kind != Kind::SWITCH) names += fmt::format(" {}", option.metavar);
  return fmt::format("  {}\n        {}\n", names, option.help);
}

}  // namespace

ParsedArguments parse_arguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Plain words, a lone "-" and whatever follows "--" are collected without an error.
    if (options_ended || argument.size() < 2 || argument.front() != '-') {
      parsed.unknown_arguments.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      parsed.unknown_arguments.push_back(argument);
      continue;
    }
    // The first '=' splits, so "--override=a=b" gives the value "a=b". "--username=" gives an
    // empty value, which counts as given: the next argument is not taken in its place.
    const std::size_t equals = argument.find('=');
    const std::string_view name = std::string_view(argument).substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string::npos) value = argument.substr(equals + 1);
    const Option* option = argument.starts_with("--") ? find_long(name) : find_short(name);
    if (option == nullptr && !argument.starts_with("--")) {
      // A one-letter option with its value joined: "-nquarn", "-oKEY=VALUE".
      const Option* joined = find_short(std::string_view(argument).substr(0, 2));
      // For "-oKEY=VALUE" the split above took "-oKEY" as the name and "VALUE" as the value. The
      // assignment below replaces that with all that follows the first two characters,
      // "KEY=VALUE".
      if (joined != nullptr && joined->kind != Kind::SWITCH) {
        option = joined;
        value = argument.substr(2);
      }
    }
    if (option == nullptr) {
      parsed.unknown_arguments.push_back(argument);
      continue;
    }
    const std::string spelled = option_names(*option);
    if (option->kind == Kind::SWITCH) {
      if (value) throw CommandLineError(fmt::format("argument {}: ignored explicit argument '{}'", spelled, *value));
      option->apply(parsed, {}, spelled);
      continue;
    }
    if (value) {
      // A joined value is masked at the option's own position. A separate one stands one position
      // further on, so below, i is advanced before it is recorded.
      if (option->masked_in_log) parsed.masked_argument_positions.push_back(i);
    } else {
      // The end of the list is tested first, so that arguments[i + 1] is not read past it.
      if (i + 1 == arguments.size() || looks_like_option(arguments[i + 1])) {
        throw CommandLineError(fmt::format("argument {}: expected one argument", spelled));
      }
      value = arguments[++i];
      if (option->masked_in_log) parsed.masked_argument_positions.push_back(i);
    }
    option->apply(parsed, *value, spelled);
  }
  return parsed;
}

std::string_view command_line_program_name(CommandLineProgram program) {
  return program == CommandLineProgram::COMMAND_LINE_RUN ? "quarn-sync-cli" : "quarn-sync";
}

std::string command_line_usage(CommandLineProgram program) {
  const bool command_line_run = program == CommandLineProgram::COMMAND_LINE_RUN;
  std::string usage = fmt::format(
      "Usage: {} [options]\n"
      "\n"
      "{}\n"
      "Arguments that are not options of this list are ignored. Long options may be shortened to any prefix\n"
      "that names one option alone (--password-stdin and --password-file only in full); values follow as the\n"
      "next argument or after \"=\".\n"
      "\n"
      "options:\n",
      command_line_program_name(program),
      command_line_run
          ? "Signs in and keeps the sync folder in two-way sync with the service until Ctrl+C; prints each\n"
            "change it syncs, the transfers under way and, at the end, the problems left."
          : "Keeps a local folder in two-way sync with a folder tree on the service.");
  for (const Option& option : option_table()) {
    // Options left out here are still parsed in the command-line run; just its help omits them.
    if (!(command_line_run && option.desktop_only)) usage += help_line(option);
  }
  usage +=
      "\n"
      "environment:\n"
      "  SYNC_MODE            the run mode: unset or GEN4 (mirror a folder tree), or QUARN_DESKTOP (serve the drive)\n"
      "  SYNC_ENV             the environment whose configuration layer applies (for example PINDLE)\n"
      "  QUARN_SYNC_PASSWORD  the password for the quarn username (removed from the environment once read)\n"
      "\n"
      "exit codes:\n"
      "  0    an orderly stop, a refusal at start-up or an explained system issue\n"
      "  2    a malformed command line\n";
  usage += command_line_run
               ? "  1    a crash\n"
                 "  75   the session ended (signed out)\n"
                 "  77   the password was refused\n"
               : "  255  a crash (the program ends with -1, which the system reports as 255)\n"
                 "  quarn-sync-cli: 1 a crash, 75 the session ended (signed out), 77 the password was refused\n";
  return usage;
}

// Expects the list that produced parsed, as the recorded positions index into it. The caller's
// list stays unchanged.
std::vector<std::string> masked_arguments(const std::vector<std::string>& arguments, const ParsedArguments& parsed) {
  std::vector<std::string> masked = arguments;
  auto mask = [](std::string& argument) {
    const std::size_t equals = argument.find('=');
    // "--password=abc" keeps its name and loses the part after '='. A separate value such as
    // "KEY=VALUE" after -o does not start with '-' and is replaced whole; so is "-oKEY", which has
    // no '='.
    if (argument.starts_with("-") && equals != std::string::npos) {
      argument = argument.substr(0, equals + 1) + std::string(kPasswordMask);
    } else {
      argument = std::string(kPasswordMask);
    }
  };
  for (std::size_t position : parsed.masked_argument_positions) {
    if (position < masked.size()) mask(masked[position]);
  }
  // Covers the password standing elsewhere as a whole argument, for example among the unknown
  // ones. Without the empty test, an empty password would turn each empty argument into the mask.
  if (parsed.password && !parsed.password->empty()) {
    for (std::string& argument : masked) {
      if (argument == *parsed.password) argument = std::string(kPasswordMask);
    }
  }
  return masked;
}

// Uses full long names, which find_long matches before it tries prefixes. The password options,
// parent process id, compile mode, help, version and unknown arguments are left out, so a caller
// that needs one must add it. Overrides come out unmasked, which makes this list unfit for the
// log. A new option has to be added here by hand, as the table is not consulted.
std::vector<std::string> arguments_for_restart(const ParsedArguments& parsed) {
  std::vector<std::string> out;
  auto text = [&](std::string_view name, const std::optional<std::string>& value) {
    // A text given as empty still goes out, as an empty argument; an absent one adds nothing.
    if (value) out.insert(out.end(), {std::string(name), *value});
  };
  auto flag = [&](std::string_view name, bool on) {
    if (on) out.emplace_back(name);
  };
  for (const std::string& setting : parsed.overrides) out.insert(out.end(), {"--override", setting});
  text("--username", parsed.username);
  flag("--minimized", parsed.minimized);
  flag("--maximized", parsed.maximized);
  flag("--verbose", parsed.verbose);
  flag("--quiet", parsed.quiet);
  flag("--command-line", parsed.command_line);
  flag("--call-graph-profile", parsed.call_graph_profile);
  flag("--process-sample", parsed.process_sample);
  if (parsed.profile_snapshot_period) {
    out.insert(out.end(), {"--profile-snapshot-period", std::to_string(*parsed.profile_snapshot_period)});
  }
  flag("--slow-mode", parsed.slow_mode);
  flag("--diagnostics-mode", parsed.diagnostics_mode);
  text("--no_changes_expected", parsed.no_changes_expected);
  text("--log-file-sys-path", parsed.log_file_sys_path);
  text("--logs-folder", parsed.logs_folder);
  flag("--no-launch-morvik", parsed.no_launch_morvik);
  flag("--no-launch-ui", parsed.no_launch_ui);
  text("--send-metric", parsed.send_metric);
  return out;
}

namespace {

// Reads the arguments from the kernel, so main need not hand down argc and argv. Each argument
// ends with a NUL: "prog\0-u\0\0" gives "prog", "-u" and "", so empty arguments survive.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the process's arguments from /proc/self/cmdline");
  const std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Keeps a last argument that has no NUL after it.
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program name
  return arguments;
}

// Ends the process at once: the first access may come from any thread, and the other threads must
// not see the program's state torn down under them.
[[noreturn]] void end_process(int exit_code) {
  // _exit does not flush stdio, so without these calls usage text still in a buffer, as when the
  // output is a pipe, would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exit_code);
}

}  // namespace

CommandLineParser::CommandLineParser() : arguments_(process_arguments()) {}

CommandLineParser::CommandLineParser(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

// Affects the usage text and the name in error messages, not the parsing. It has to come before
// the first parsed_arguments call, which may print both and end the process.
void CommandLineParser::set_program(CommandLineProgram program) {
  std::lock_guard lock(mutex_);
  program_ = program;
}

// The first call parses, later ones return the kept value. parsed_ is not assigned again once set,
// so the reference stays usable after the lock is released, for as long as the parser lives.
// Callers never see a CommandLineError, since it ends the process with code 2.
const ParsedArguments& CommandLineParser::parsed_arguments() {
  std::lock_guard lock(mutex_);
  if (parsed_) return *parsed_;
  try {
    ParsedArguments parsed = parse_arguments(arguments_);
    // Help is looked at once the whole line has parsed, so "--help --verbose=1" ends with the
    // error and code 2, not with 0.
    if (parsed.help) {
      std::fputs(command_line_usage(program_).c_str(), stdout);
      end_process(0);
    }
    parsed_ = std::move(parsed);
  } catch (const CommandLineError& error) {
    std::fputs(command_line_usage(program_).c_str(), stderr);
    std::fputs(fmt::format("{}: error: {}\n", command_line_program_name(program_), error.what()).c_str(), stderr);
    end_process(2);
  }
  return *parsed_;
}

}  // namespace quarn
