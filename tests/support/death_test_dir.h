// For death tests in the "threadsafe" style, whose child process runs the test again from its
// start: a temporary folder that the parent makes and the child finds again, through an
// environment variable the child inherits. The parent removes it at the end; the child, which ends
// inside the death test, never does.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quarn::test_support {

class DeathTestDir {
 public:
  explicit DeathTestDir(std::string variable = "QUARN_DEATH_TEST_DIR") : variable_(std::move(variable)) {
    if (const char* inherited = std::getenv(variable_.c_str())) {
      path_ = inherited;
      return;
    }
    std::string templ = (std::filesystem::temp_directory_path() / "quarn-death-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    owner_ = true;
    ::setenv(variable_.c_str(), path_.c_str(), 1);
  }
  ~DeathTestDir() {
    if (!owner_) return;
    ::unsetenv(variable_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DeathTestDir(const DeathTestDir&) = delete;
  DeathTestDir& operator=(const DeathTestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Appends a line to a file of the folder (the child's record for the parent).
  void record(const std::string& file, const std::string& line) const {
    std::ofstream(path_ / file, std::ios::app) << line << "\n" << std::flush;
  }
  std::string read(const std::string& file) const {
    std::ifstream in(path_ / file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string variable_;
  std::filesystem::path path_;
  bool owner_ = false;
};

}  // namespace quarn::test_support
