// quarn-sync writing its log file, run as a child process.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using test_support::built_program_path;
using test_support::run_program;
using test_support::read_file;

// Runs the built quarn-sync as a child process and judges its logging from outside: exit code,
// standard output and error, the text of the log file, and the modes of files and folders. Runs
// meant to start up are read until "Platform: " appears and then get SIGTERM, so exit code 0
// stands for an orderly stop after that signal. Most tests go through run_quarn_sync, which fills
// in the environment and points the data folder at a temporary one. The file checks come after the
// run, when the child has ended.
TEST(QuarnSyncLoggingTest, LogsToTheApplicationsVersionedFileInTheLogsFolder) {
  testing::TempDir dir;
  const auto logs = dir / "logs";
  auto result = test_support::run_program_until_output(built_program_path("quarn-sync"), {"--logs-folder", logs.string()},
                                                       {{"SYNC_ENV", std::nullopt},
                                                        {"SYNC_MODE", std::nullopt},
                                                        {"QUARN_FROZEN_BUILD", "1"},
                                                        {"XDG_DATA_HOME", (dir / "data").string()}},
                                                       "Platform: ", SIGTERM);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Run mode: GEN4\n"));
  const std::string log = read_file(logs / "Quarn Sync-4.0.8127.log");
  // The blanks are literal column padding: INFO takes 8 columns with its blanks, MainThread 21 and
  // sync_app_delegate 22. A change of the column widths or of the version must be made here and in
  // kStartingLine as well.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ INFO    MainThread           sync_app_delegate     )"
                        R"(Starting Quarn Sync 4\.0\.8127\n)");
  // The start is the first line; the steps of the start-up (migrations, ...) follow it.
  EXPECT_TRUE(std::regex_match(log.substr(0, log.find('\n') + 1), line)) << log;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps only the nine permission bits before
  // comparing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

using Environment = std::map<std::string, std::optional<std::string>>;

// quarn-sync with a private data folder, as a packaged build unless told otherwise.
test_support::ProgramResult run_quarn_sync(const std::filesystem::path& data, const std::vector<std::string>& arguments,
                                           Environment environment = {}) {
  // try_emplace leaves a key the caller has already given untouched, so these are defaults: a test
  // that passes QUARN_FROZEN_BUILD as "0" keeps "0". The map is taken by value, so the caller's
  // own stays unchanged.
  environment.try_emplace("SYNC_ENV", std::nullopt);
  environment.try_emplace("SYNC_MODE", std::nullopt);
  environment.try_emplace("XDG_DATA_HOME", data.string());
  environment.try_emplace("QUARN_FROZEN_BUILD", "1");
  return test_support::run_program_until_output(built_program_path("quarn-sync"), arguments, environment, "Platform: ",
                                                SIGTERM);
}

// regex_match must cover the whole text, hence the line break at the end: the caller hands over
// exactly one line including its break.
const std::regex kStartingLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ INFO    MainThread           sync_app_delegate     )"
                               R"(Starting Quarn Sync 4\.0\.8127\n)");

// The log opens with the starting line; the start-up steps (migrations) log after it.
std::string first_line(const std::string& log) { return log.substr(0, log.find('\n') + 1); }

TEST(QuarnSyncLoggingTest, WithoutALogsFolderItLogsInTheApplicationsLogsFolder) {
  testing::TempDir data;
  auto result = run_quarn_sync(data.path(), {});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // With no option given, the location follows from XDG_DATA_HOME, which run_quarn_sync set to
  // this folder.
  const auto logs = data.path() / "Quarn Sync" / "Logs";
  const std::string log = read_file(logs / "Quarn Sync-4.0.8127.log");
  // For a log without a line break, find gives npos and npos + 1 wraps to 0, so first_line returns
  // an empty string and the match fails instead of accepting a cut line.
  EXPECT_TRUE(std::regex_match(first_line(log), kStartingLine)) << log;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logs / "Quarn Sync-4.0.8127.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is private to the user";
}

TEST(QuarnSyncLoggingTest, ALogFileOnTheCommandLineIsUsedAsItIs) {
  testing::TempDir data;
  // The folder "elsewhere" is not created here, so in the first round the program has to make it.
  const auto file = data.path() / "elsewhere" / "my.log";
  for (const std::string option : {"-lf", "--log-file-sys-path"}) {
    // Both spellings write to the same path; without the removal the second round could pass on
    // the file left by the first. In the first round there is nothing to remove, which is not an
    // error.
    std::filesystem::remove(file);
    auto result = run_quarn_sync(data.path(), {option, file.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string log = read_file(file);
    EXPECT_TRUE(std::regex_match(first_line(log), kStartingLine)) << option << ": " << log;
  }
  // Checked after both rounds: a file named on the command line replaces the default log rather
  // than adding to it.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "Quarn Sync" / "Logs" / "Quarn Sync-4.0.8127.log"));
}

TEST(QuarnSyncLoggingTest, QuietKeepsInformationOutOfTheLogAndWinsOverVerbose) {
  testing::TempDir data;
  const auto file = data.path() / "quiet.log";
  auto result = run_quarn_sync(data.path(), {"-v", "-q", "-lf", file.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Other runs log their starting line at INFO, so an empty file shows that -q held even with -v
  // beside it.
  EXPECT_EQ(read_file(file), "");
}

// The warning a snapshot period below 1 s gives, written once logging is set up.
const std::vector<std::string> kWarningArguments = {"-ps", "0"};
// The 0 in this text is the value passed in kWarningArguments; the two must change together.
const std::string kWarning = "The profile snapshot period must be at least 1 s; 0 is ignored";

// Standard output names the log file once and carries the warnings alone, even when the file logs
// everything down to DEBUG.
TEST(QuarnSyncLoggingTest, ADevelopersBuildWritesOnlyWarningsToStandardOutputAndNamesTheLogFile) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "default level");
    testing::TempDir data;
    const auto file = data.path() / "desktop.log";
    std::vector<std::string> arguments = {"-lf", file.string()};
    arguments.insert(arguments.end(), kWarningArguments.begin(), kWarningArguments.end());
    if (verbose) arguments.push_back("-v");
    // The "0" survives the defaults in run_quarn_sync and makes this a developer's build.
    auto result = run_quarn_sync(data.path(), arguments, {{"QUARN_FROZEN_BUILD", "0"}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Log file: " + file.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr(kWarning));
    // Looks for the shape of a log line, a number followed by the level and another column, so
    // that ordinary printed text containing the word INFO does not count.
    EXPECT_FALSE(std::regex_search(result.out, std::regex(R"(\d+ (DEBUG|INFO) +\S)"))) << result.out;
    const std::string log = read_file(file);
    EXPECT_THAT(log, HasSubstr("INFO    MainThread           sync_app_delegate     Starting Quarn Sync 4.0.8127\n"));
    EXPECT_THAT(log, HasSubstr(kWarning));
    // Comparing with the flag checks both directions: DEBUG lines must be there with -v and must
    // be missing without it.
    EXPECT_EQ(log.find(" DEBUG ") != std::string::npos, verbose);
  }
}

TEST(QuarnSyncLoggingTest, APackagedBuildWritesWarningsToStandardOutputWhenItsSettingSaysSo) {
  // The pindle layer turns logs.log_to_stdout on; the default layers leave it off.
  const struct {
    std::optional<std::string> environment;
    bool to_stdout;
  } cases[] = {{std::nullopt, false}, {"pindle", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment.value_or("none"));
    testing::TempDir data;
    // Even when c.environment is nullopt the key is present, so the default for SYNC_ENV in
    // run_quarn_sync does not apply; both give the same unset variable.
    auto result = run_quarn_sync(data.path(), kWarningArguments, {{"SYNC_ENV", c.environment}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find(kWarning) != std::string::npos, c.to_stdout) << result.out;
    EXPECT_FALSE(std::regex_search(result.out, std::regex(R"(\d+ (DEBUG|INFO) +\S)"))) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Log file: "));
  }
}

TEST(QuarnSyncLoggingTest, OverriddenValuesStayOutOfTheLog) {
  testing::TempDir data;
  const auto file = data.path() / "overrides.log";
  auto result = run_quarn_sync(data.path(), {"-lf", file.string(), "-o", "executor.max_number_upload_threads=31337"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string log = read_file(file);
  // Proves that the override was logged at all; without this, the check for the missing value
  // would also pass on a log that never mentions the setting.
  EXPECT_THAT(log, HasSubstr("Configuration setting executor.max_number_upload_threads overridden from the command line"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("31337")));
}

TEST(QuarnSyncLoggingTest, ALinkAtTheLogPathIsMovedAsideAndItsTargetLeftAlone) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string log;  // relative to the temporary folder
  };
  // LOGS marks a path to be placed under the temporary folder, which does not exist yet when this
  // table is built. The middle case has no arguments and relies on the default location.
  const Case cases[] = {
      {"the logs folder", {"--logs-folder", "LOGS"}, "LOGS/Quarn Sync-4.0.8127.log"},
      {"the application's logs folder", {}, "Quarn Sync/Logs/Quarn Sync-4.0.8127.log"},
      {"-lf", {"-lf", "LOGS/my.log"}, "LOGS/my.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const auto target = data.write("elsewhere/precious.txt", "the user's text\n");
    const auto log = data.path() / c.log;
    // The link needs an existing parent folder, so the program meets a folder that is already
    // there with a link at the log's name.
    std::filesystem::create_directories(log.parent_path());
    std::filesystem::create_symlink(target, log);
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
      // "LOGS/my.log" becomes an absolute path in the temporary folder, while options such as
      // "--logs-folder" start with a dash and stay as they are.
      if (argument.starts_with("LOGS")) argument = (data.path() / argument).string();
    }
    auto result = run_quarn_sync(data.path(), arguments);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(target), "the user's text\n");
    // is_symlink looks at the entry itself and does not follow it, so this tells a new regular
    // file from the old link.
    ASSERT_FALSE(std::filesystem::is_symlink(log));
    EXPECT_TRUE(std::regex_match(first_line(read_file(log)), kStartingLine));
    // stem cuts at the last dot only: "Quarn Sync-4.0.8127.log" gives "Quarn Sync-4.0.8127 (moved
    // aside).log", and "my.log" gives "my (moved aside).log".
    const auto aside = log.parent_path() / (log.stem().string() + " (moved aside)" + log.extension().string());
    EXPECT_TRUE(std::filesystem::is_symlink(aside));
  }
}

TEST(QuarnSyncLoggingTest, EveryFolderMadeForTheLogIsPrivateAndASharedLogsFolderIsTightened) {
  // The child inherits this umask. Under 022 a folder made with the usual 0777 would end up as
  // 0755, so the 0700 expected below can't come from a strict umask of the user running the tests.
  const mode_t previous_umask = ::umask(022);
  testing::TempDir data;
  // Keeps the sticky and set-id bits too, unlike the 0777 mask used elsewhere, because the sticky
  // folder is compared with 01777. A path that can't be read gives 0, which matches none of the
  // expected modes.
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Missing levels: each one made, each one private.
  auto made = run_quarn_sync(data.path(), {"--logs-folder", (data.path() / "a/b/c").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto file = run_quarn_sync(data.path(), {"-lf", (data.path() / "x/y/my.log").string()});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  for (const char* folder : {"a", "a/b", "a/b/c", "x", "x/y"}) EXPECT_EQ(mode_of(data.path() / folder), 0700u) << folder;

  // An existing logs folder that others may write: theirs no longer; the application's own
  // logs folder likewise. A folder shared on purpose (sticky, as /tmp) stays as it is.
  const auto shared = data.path() / "shared";
  const auto own = data.path() / "Quarn Sync" / "Logs";
  const auto sticky = data.path() / "sticky";
  for (const auto& [folder, mode] : {std::pair{shared, 0777}, std::pair{own, 0775}, std::pair{sticky, 01777}}) {
    std::filesystem::create_directories(folder);
    // create_directories is subject to the umask and would give 0755 here; chmod is not, so the
    // write bits under test really get set.
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(run_quarn_sync(data.path(), {"--logs-folder", shared.string()}).exit_code, 0);
  ASSERT_EQ(run_quarn_sync(data.path(), {}).exit_code, 0);
  ASSERT_EQ(run_quarn_sync(data.path(), {"--logs-folder", sticky.string()}).exit_code, 0);
  // Only the write bits of group and others go: 0777 and 0775 both become 0755, and read access
  // stays.
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(own), 0755u);
  EXPECT_EQ(mode_of(sticky), 01777u);
  ::umask(previous_umask);
}

// Makes a folder refuse new entries for every user, root included (the immutable flag; without
// the right to set it, taking the write permission away is enough for an ordinary user).
class UnwritableFolder {
 public:
  // Root passes the permission check that mode 0555 relies on, so for root the immutable flag is
  // tried as well.
  explicit UnwritableFolder(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0555);
    if (::geteuid() == 0) immutable_ = set_immutable(true);
  }
  ~UnwritableFolder() {
    // An immutable folder can't be deleted, so the flag has to go before the temporary folder
    // around it is cleaned up.
    if (immutable_) set_immutable(false);
  }
  // A copy's destructor would clear the flag while the other object still counts on it.
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool unwritable() const { return immutable_ || ::geteuid() != 0; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The flags are read first so that the change touches one bit and keeps the rest. If the read
    // fails, done is false and the write is skipped, since flags would still be 0.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::filesystem::path folder_;
  bool immutable_ = false;
};

TEST(QuarnSyncLoggingTest, AReadOnlyDataFolderIsReportedWithTheErrorOfTheFailingCall) {
  testing::TempDir dir;
  // Declared after dir, so it is destroyed first and the flag is cleared while the folder still
  // exists.
  UnwritableFolder data(dir.path() / "data");
  // Setting the flag can fail even for root, for example without the capability for it or on a
  // file system that lacks it.
  if (!data.unwritable()) GTEST_SKIP() << "no way to make a folder unwritable for this user here";
  auto result = run_quarn_sync(dir.path() / "data", {});
  // An exit status keeps only the low 8 bits, so -1 arrives as 255.
  EXPECT_EQ(result.exit_code, 255);  // a crash before the application object exists: -1
  EXPECT_THAT(result.err, HasSubstr("Cannot create folder"));
  // Which text appears depends on the means used: the missing write permission gives the first,
  // the immutable flag the second.
  EXPECT_THAT(result.err, ::testing::AnyOf(HasSubstr("Permission denied"), HasSubstr("Operation not permitted")));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("No such file or directory")));
}

TEST(QuarnSyncLoggingTest, ALogsFolderNeedsAValue) {
  // The program ends by itself on the argument error, so plain run_program is enough, with no text
  // to wait for and no signal.
  auto result = run_program(built_program_path("quarn-sync"), {"--logs-folder"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("quarn-sync: error: argument --logs-folder: expected one argument"));
}

}  // namespace
}  // namespace quarn
