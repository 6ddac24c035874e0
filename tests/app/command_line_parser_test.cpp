// The command line: argument lists to the parsed record or to the error, the masked form the log
// shows, and the arguments of a restart.
#include "app/command_line_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quarn {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// Each row pairs an argument list with a predicate instead of a whole expected record, so it
// states only the fields it is about and a new field in the record leaves the rows alone.
TEST(CommandLineParserTest, ArgumentListsGiveTheirRecord) {
  struct Case {
    Args arguments;
    std::function<bool(const ParsedArguments&)> holds;
    std::string what;
  };
  // The rows fix how a value is split from its option. "-pw=s3cret" drops the equals sign, while
  // "-od=4" is -o with "d=4" joined to it, so that sign belongs to the value. "a=1 b=2" stays one
  // override because it came as one argument. "--pas" can only mean --password, since
  // --password-stdin and --password-file must be written out in full.
  const std::vector<Case> cases = {
      {{}, [](const auto& p) { return !p.maximized && !p.password && p.overrides.empty() && !p.parent_process_id; },
       "nothing given: switches false, values empty"},
      {{"-n", "quarn"}, [](const auto& p) { return p.expects_no_changes("quarn") && !p.expects_no_changes("local"); },
       "-n quarn marks only the cloud side"},
      {{"-nlocal"}, [](const auto& p) { return p.expects_no_changes("local"); }, "one-letter option, value joined"},
      {{"--no_changes_expected=local"}, [](const auto& p) { return p.no_changes_expected == "local"; }, "long ="},
      {{"--pas=x"}, [](const auto& p) { return p.password == "x"; }, "a shortened long option is the password"},
      {{"--password", "s3cret"}, [](const auto& p) { return p.password == "s3cret"; }, "long, value next"},
      {{"-pw=s3cret"}, [](const auto& p) { return p.password == "s3cret"; }, "short, value after ="},
      {{"-pw", "-5"}, [](const auto& p) { return p.password == "-5"; }, "a negative number is a value"},
      {{"--password-stdin"}, [](const auto& p) { return p.password_stdin && !p.password; }, "stdin switch"},
      {{"--password-file", "/p"}, [](const auto& p) { return p.password_file == "/p"; }, "password file"},
      {{"--password-s"}, [](const auto& p) { return !p.password_stdin && p.unknown_arguments == Args{"--password-s"}; },
       "the safe password forms are never shortened"},
      {{"-ppid", "4242"}, [](const auto& p) { return p.parent_process_id == 4242; }, "parent process"},
      {{"--parent=+17"}, [](const auto& p) { return p.parent_process_id == 17; }, "a signed integer"},
      {{"-ps", "30"}, [](const auto& p) { return p.profile_snapshot_period == 30; }, "snapshot period"},
      {{"-o", "a=1 b=2", "--override=c=3", "-od=4"},
       [](const auto& p) { return p.overrides == Args{"a=1 b=2", "c=3", "d=4"}; }, "every override, in order"},
      {{"-u", "me@example.com", "-x", "-v", "-q", "-c", "-s", "-d", "-m", "-y", "-pt", "-cm"},
       [](const auto& p) {
         // The row holds both -c and -cm, and both fields must be set: -cm has to be read as a
         // switch of its own, not as -c with something joined to it.
         return p.username == "me@example.com" && p.maximized && p.verbose && p.quiet && p.command_line &&
                p.slow_mode && p.diagnostics_mode && p.minimized && p.call_graph_profile && p.process_sample &&
                p.compile_mode;
       },
       "the switches"},
      {{"--no-launch-m", "--no-launch-u", "-met", "STARTED", "-lf", "/tmp/q.log"},
       [](const auto& p) {
         // One letter after "--no-launch-" is enough to tell the two switches apart. The shorter
         // "--no" matches three options and is an error in the next test.
         return p.no_launch_morvik && p.no_launch_ui && p.send_metric == "STARTED" && p.log_file_sys_path == "/tmp/q.log";
       },
       "unambiguous prefixes of the launch switches"},
      {{"--logs-folder", "/l", "--version"}, [](const auto& p) { return p.logs_folder == "/l" && p.version; },
       "the program's own options"},
      {{"--open-file", "/home/me/a.txt", "-x"},
       [](const auto& p) { return p.maximized && p.unknown_arguments == Args{"--open-file", "/home/me/a.txt"}; },
       "unknown arguments are dropped, known ones still read"},
      {{"-u", "a", "-u", "b"}, [](const auto& p) { return p.username == "b"; }, "the last value wins"},
      {{"--", "-x"}, [](const auto& p) { return !p.maximized; }, "nothing after -- is an option"},
      {{"-h"}, [](const auto& p) { return p.help; }, "help"},
      {{"--he"}, [](const auto& p) { return p.help; }, "help shortened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedArguments parsed;
    // A throw ends the test here, since the predicate would otherwise judge a record that was
    // never filled.
    ASSERT_NO_THROW(parsed = parse_arguments(c.arguments));
    EXPECT_TRUE(c.holds(parsed));
  }
}

TEST(CommandLineParserTest, MalformedLinesAreErrors) {
  // Each message is matched as a part of the error text. "-pw -x" fails because an argument that
  // looks like an option is not taken as a value, whereas "-pw -5" above is accepted as a negative
  // number. For -ppid, 0 and -1 are valid integers but are refused by their range, with a message
  // different from the one for "abc".
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--no"}, "ambiguous option: --no could match --no_changes_expected, --no-launch-morvik, --no-launch-ui"},
      {{"--ver"}, "ambiguous option: --ver could match --verbose, --version"},
      {{"-u"}, "argument -u/--username: expected one argument"},
      {{"-pw", "-x"}, "argument -pw/--password: expected one argument"},
      {{"-ppid", "abc"}, "argument -ppid/--parent-process-id: invalid int value: 'abc'"},
      {{"-ppid", "12.5"}, "invalid int value: '12.5'"},
      {{"-ppid", "0"}, "not a process id: '0'"},
      {{"-ppid=-1"}, "not a process id: '-1'"},
      {{"-ps", ""}, "argument -ps/--profile-snapshot-period: invalid int value: ''"},
      {{"-n", "both"}, "argument -n/--no_changes_expected: invalid choice: 'both'"},
      {{"--verbose=yes"}, "argument -v/--verbose: ignored explicit argument 'yes'"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(arguments.front());
    try {
      parse_arguments(arguments);
      // This records the failure and lets the loop go on, so one run reports every line that was
      // wrongly accepted.
      ADD_FAILURE() << "no error";
    } catch (const CommandLineError& error) {
      EXPECT_THAT(error.what(), HasSubstr(message));
    }
  }
}

TEST(CommandLineParserTest, TheLoggedArgumentsNeverShowThePasswordNorTheOverriddenValues) {
  // Only the value is replaced; the option keeps the spelling and the separator it was given. The
  // mask has eight stars whatever the length, so the six letters of "s3cret" do not show. In the
  // row with two passwords, "first" is masked although "second" wins, and the loose "second" is
  // masked because it equals the parsed password. The path after --password-file is not a password
  // and stays readable.
  const std::vector<std::pair<Args, Args>> cases = {
      {{"-pw", "s3cret", "-x"}, {"-pw", "********", "-x"}},
      {{"-pw=s3cret"}, {"-pw=********"}},
      {{"--password", "s3cret"}, {"--password", "********"}},
      {{"--password=s3cret"}, {"--password=********"}},
      {{"--pas=s3cret"}, {"--pas=********"}},
      {{"--passw", "s3cret"}, {"--passw", "********"}},
      // Given twice: both are masked, and so is a stray copy of the password.
      {{"-pw", "first", "--pas=second", "second"}, {"-pw", "********", "--pas=********", "********"}},
      {{"-u", "me", "--password-file", "/home/me/pw"}, {"-u", "me", "--password-file", "/home/me/pw"}},
      // An override may set a proxy's password.
      {{"-o", "proxy.password=pw1 a=2", "--override=b=3", "-oc=4"}, {"-o", "********", "--override=********", "-oc=********"}},
  };
  for (const auto& [arguments, logged] : cases) {
    SCOPED_TRACE(arguments.front());
    // The raw list is passed along with its record because the record no longer holds the
    // spellings, which the log has to show.
    EXPECT_EQ(masked_arguments(arguments, parse_arguments(arguments)), logged);
  }
}

TEST(CommandLineParserTest, ARestartGivesTheOptionsAgainWithoutPasswordOrParent) {
  const Args arguments = {"-o", "a=1", "-u", "me", "-pw", "s3cret", "-ppid", "77", "-x", "-nquarn", "--open-file",
                          "/f", "-lf", "/l.log", "-cm"};
  const Args restart = arguments_for_restart(parse_arguments(arguments));
  // The list is rebuilt from the record, so short and joined forms come back long and separate:
  // "-nquarn" becomes "--no_changes_expected", "quarn". Besides the password and the parent, the
  // unknown --open-file with its value and -cm are left out; with -cm the new process would stop
  // right after its start.
  EXPECT_EQ(restart, (Args{"--override", "a=1", "--username", "me", "--maximized", "--no_changes_expected", "quarn",
                           "--log-file-sys-path", "/l.log"}));
  // The restarted program reads the same options.
  const ParsedArguments again = parse_arguments(restart);
  // Parsing the rebuilt list again shows that it is valid input, not just the expected text.
  EXPECT_EQ(again.overrides, Args{"a=1"});
  EXPECT_TRUE(again.maximized);
  EXPECT_FALSE(again.password);
  EXPECT_FALSE(again.parent_process_id);
}

TEST(CommandLineParserTest, TheParserReadsItsArgumentsOnce) {
  CommandLineParser parser(Args{"-x", "--open-file", "/f"});
  const ParsedArguments& first = parser.parsed_arguments();
  EXPECT_TRUE(first.maximized);
  // Equal addresses show that the parser keeps one record and hands out references to it, so such
  // a reference is good only as long as the parser lives.
  EXPECT_EQ(&parser.parsed_arguments(), &first);
  // The process's own arguments: those of this test program, none of which is an option of the table.
  CommandLineParser own;
  EXPECT_FALSE(own.parsed_arguments().maximized);
}

TEST(CommandLineParserTest, TheUsageNamesEveryOptionAndTheExitCodes) {
  const std::string usage = command_line_usage();
  for (const char* option : {"-o, --override", "-pw, --password PASSWORD", "--password-stdin", "-ppid, --parent-process-id",
                             "-n, --no_changes_expected {local,quarn}", "--no-launch-morvik", "--logs-folder DIR",
                             "--version", "QUARN_SYNC_PASSWORD"}) {
    EXPECT_THAT(usage, HasSubstr(option));
  }
  // A process's exit status keeps only the low eight bits, which turns -1 into 255.
  EXPECT_THAT(usage, HasSubstr("255  a crash (the program ends with -1, which the system reports as 255)"));
  EXPECT_THAT(usage,
              HasSubstr("quarn-sync-cli: 1 a crash, 75 the session ended (signed out), 77 the password was refused"));
}

}  // namespace
}  // namespace quarn
