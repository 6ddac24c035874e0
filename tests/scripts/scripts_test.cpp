// The developer scripts under scripts/, run as a developer runs them, from a copy of the scripts
// folder whose set-up and keyring wrapper (and a cmake first on PATH) only record how they were
// called: which preset is built and which arguments reach ctest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using test_support::read_file;

// The stream is a temporary, so the text is flushed and the file closed at the end of this
// statement, before the permissions change. Owner permissions include execute, without which the
// script could not be run by name.
void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << "#!/usr/bin/env bash\n" << text;
  fs::permissions(path, fs::perms::owner_all);
}

// A final newline adds no empty line: "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ScriptsTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source_dir = std::getenv("QUARN_TEST_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    fs::create_directories(tree_ / "scripts");
    fs::create_directories(tree_ / "bin");
    fs::copy_file(fs::path(source_dir) / "scripts/test", tree_ / "scripts/test");
    // Appending keeps the calls in the order they were made. The space after the script's name is
    // written even when there are no arguments, so a bare call to setup is recorded as "setup ".
    const std::string record = "printf '%s\\n' \"$(basename \"$0\") $*\" >> \"$QUARN_SCRIPT_RECORD\"\n";
    write_script(tree_ / "scripts/setup", record);
    // The stub records its arguments without running them, so the ctest command passed to it is
    // never started.
    write_script(tree_ / "scripts/with-keyring", record);
    write_script(tree_ / "bin/cmake", record);
  }

  // The calls scripts/test made with these arguments, one line each: "cmake ...", "with-keyring ...".
  std::vector<std::string> calls_of(const std::vector<std::string>& arguments) {
    // The stubs append, and one test calls this several times on the same tree, so an old record
    // would add to the count.
    fs::remove(tree_ / "record");
    std::vector<std::string> command = {(tree_ / "scripts/test").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const test_support::ProgramResult result =
        test_support::run_program("/bin/bash", command,
                                  {{"PATH", (tree_ / "bin").string() + ":/usr/bin:/bin"},
                                   {"QUARN_SCRIPT_RECORD", (tree_ / "record").string()},
                                   {"CI", std::nullopt}});
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return lines_of(read_file(tree_ / "record"));
  }

  test_support::TempDir tree_;
};

TEST_F(ScriptsTestTest, TheFirstArgumentIsThePresetUnlessItIsAnOptionForCtest) {
  struct Case {
    std::vector<std::string> arguments;
    std::string preset;
    std::string ctest_arguments;  // after the preset's own
  };
  // A leading dash decides the case: "tsan" is taken as the preset, while "-R" leaves the preset
  // at "dev" and is itself passed on.
  const std::vector<Case> cases = {
      {{}, "dev", ""},
      {{"tsan"}, "tsan", ""},
      {{"dev", "-R", "Name"}, "dev", " -R Name"},
      {{"release", "-R", "Name", "--output-on-failure"}, "release", " -R Name --output-on-failure"},
      {{"-R", "Name"}, "dev", " -R Name"},
      {{"--output-on-failure", "-R", "Name"}, "dev", " --output-on-failure -R Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::vector<std::string> calls = calls_of(c.arguments);
    // Stops here on a wrong count, since the checks below index four entries.
    ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "setup ");
    EXPECT_EQ(calls[1], "cmake --preset " + c.preset);
    // The job count after -j is left open; only the text around it is checked.
    EXPECT_THAT(calls[2], StartsWith("cmake --build --preset " + c.preset + " -j "));
    EXPECT_THAT(calls[3], StartsWith("with-keyring ctest --preset " + c.preset + " -j "));
    EXPECT_THAT(calls[3], ::testing::EndsWith(" --timeout 300" + c.ctest_arguments));
  }
}

}  // namespace
}  // namespace quarn
