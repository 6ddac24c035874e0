// quarn-sync writing its log file, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using test_support::built_program_path;
using test_support::run_program;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(QuarnSyncLoggingTest, LogsToTheApplicationsVersionedFileInTheLogsFolder) {
  testing::TempDir dir;
  const auto logs = dir / "logs";
  auto result = run_program(built_program_path("quarn-sync"), {"--logs-folder", logs.string()},
                            {{"SYNC_ENV", std::nullopt}, {"SYNC_MODE", std::nullopt}, {"QUARN_FROZEN_BUILD", "1"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Run mode: GEN4\n"));
  const std::string log = read_file(logs / "Quarn Sync-4.0.8127.log");
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ INFO    MainThread           main                  )"
                        R"(Starting Quarn Sync 4\.0\.8127\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(QuarnSyncLoggingTest, ALogsFolderNeedsAValue) {
  auto result = run_program(built_program_path("quarn-sync"), {"--logs-folder"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_THAT(result.err, HasSubstr("option --logs-folder needs a value"));
}

}  // namespace
}  // namespace quarn
