#include "app/auto_update/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/auto_update/sync_version.h"
#include "os/unique_fd.h"
#include "support/temp_dir.h"
#include "support/update_packages.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::make_zip;
using test_support::ZipEntry;

os::UniqueFd write_package(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(PackageArchiveTest, HostileEntriesAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string what;
    ZipEntry entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a climb out", {"../evil", "x"}, "climbs out"},
      {"a climb out inside", {"bin/../../evil", "x"}, "climbs out"},
      {"an absolute path", {"/tmp/evil", "x"}, "absolute path"},
      {"a symbolic link", {"bin/link", "/etc/passwd", 0120777}, "symbolic link"},
      {"a device", {"bin/dev", "", 0020644}, "neither a file nor a folder"},
      {"a backslash", {"bin\\..\\evil", "x"}, "backslash"},
      {"an empty component", {"bin//x", "x"}, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    const auto fd = write_package(dir.path() / "p.zip", make_zip({{"bin/quarn-sync", "#!/bin/sh\n", 0100755}, c.entry}));
    try {
      unpack_package_archive(fd.get(), out.string(), 1 << 20);
      ADD_FAILURE() << "unpacked";
    } catch (const PackageArchiveError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
    }
    EXPECT_TRUE(fs::is_empty(out)) << "the check comes before any write";
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

TEST(PackageArchiveTest, AGoodPackageUnpacksWithItsModesWithoutSetIdOrOthersWriteBits) {
  test_support::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const auto fd = write_package(dir.path() / "p.zip", make_zip({{"bin/", "", 0040755},
                                                                {"bin/quarn-sync", "run", 0104777},
                                                                {"share/a/b.txt", "text", 0100666}}));
  const PackageArchiveEntries entries = check_package_archive(fd.get(), 1 << 20);
  ASSERT_EQ(entries.size(), 3u);
  unpack_package_archive(fd.get(), out.string(), 1 << 20);
  struct stat info {};
  ASSERT_EQ(::stat((out / "bin/quarn-sync").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((out / "share/a/b.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  std::ifstream in(out / "share/a/b.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "text");
}

TEST(PackageArchiveTest, APackageLargerThanTheLimitOrNotAZipIsRefused) {
  test_support::TempDir dir;
  const auto big = write_package(dir.path() / "big.zip", make_zip({{"a", std::string(4096, 'a')}}));
  EXPECT_THROW(check_package_archive(big.get(), 4095), PackageArchiveError);
  const auto junk = write_package(dir.path() / "junk.zip", "not a zip archive");
  EXPECT_THROW(check_package_archive(junk.get(), 1 << 20), PackageArchiveError);
}

TEST(SyncVersionTest, OnlyDottedNumbersNameAFileAndOnlyAllowedKindsAreTaken) {
  const nlohmann::json base = {{"version_name", "4.1.0"},
                               {"download_url", "https://h/p/quarn.zip?x=1.exe"},
                               {"checksum", std::string(40, 'A')},
                               {"custom_metadata", {{"signature", std::string(128, 'b')}}}};
  const SyncVersion good = SyncVersion::from_entry(base);
  EXPECT_EQ(good.file_name(), "Quarn Sync - 4.1.0.zip");
  EXPECT_EQ(good.checksum, std::string(40, 'a'));
  EXPECT_EQ(good.signature, std::string(128, 'b'));

  struct Case {
    std::string what;
    std::string key;
    nlohmann::json value;
  };
  const std::vector<Case> refused = {
      {"a climb in the version", "version_name", "4.1/../../x"},
      {"a slash in the version", "version_name", "4/1"},
      {"letters in the version", "version_name", "4.1.0-beta"},
      {"an empty version", "version_name", ""},
      {"no version", "version_name", nullptr},
      {"a number, not a text", "version_name", 4},
      {"a .p7 package", "download_url", "https://h/p.zip.p7"},
      {"an executable", "download_url", "https://h/p.exe"},
      {"no extension", "download_url", "https://h/package"},
      {"no address", "download_url", ""},
      {"a checksum that is no SHA-1", "checksum", "abc"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    nlohmann::json entry = base;
    entry[c.key] = c.value;
    EXPECT_THROW(SyncVersion::from_entry(entry), SyncVersionError);
  }
  nlohmann::json bad_signature = base;
  bad_signature["custom_metadata"]["signature"] = "zz";
  EXPECT_THROW(SyncVersion::from_entry(bad_signature), SyncVersionError);
}

}  // namespace
}  // namespace quarn
