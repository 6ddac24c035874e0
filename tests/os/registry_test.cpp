#include "os/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using quarn::test_support::TempDir;

constexpr const char* kVendorKey = "SOFTWARE\\Quarn\\QuarnSync";

using test_support::read_file;

class RegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path write_hive(const std::string& json, mode_t mode = 0644) {
    auto file = dir_.write("hive.json", json);
    ::chmod(file.c_str(), mode);
    return file;
  }
  RegistryHive trusted_machine_hive(const std::filesystem::path& file) {
    return RegistryHive({.file = file, .writable = false, .required_owner = ::getuid()});
  }

  TempDir dir_;
};

TEST_F(RegistryTest, TypedReadsInFileOrderWithCaseInsensitivePaths) {
  auto file = write_hive(R"({
    "SOFTWARE\\Quarn\\QuarnSync": {
      "InstallPath": "/opt/quarn-sync",
      "EolNotificationOverride": {"type": "REG_DWORD", "data": 3},
      "Root": {"type": "REG_EXPAND_SZ", "data": "%HOME%/Sync"},
      "Big": {"type": "REG_QWORD", "data": 18446744073709551615},
      "List": ["a", "b"],
      "Blob": {"type": "REG_BINARY", "data": "00ff10"},
      "Minus": -1
    },
    "SOFTWARE\\Quarn\\QuarnSync\\Overlays\\One": {},
    "SOFTWARE\\Quarn\\QuarnSync\\Context": {"x": "y"},
    "SOFTWARE\\Quarn\\QuarnSync\\overlays\\Two": {}
  })");
  auto hive = trusted_machine_hive(file);

  auto key = hive.open_key("software\\quarn\\QUARNSYNC");
  ASSERT_EQ(key->value_count(), 7u);
  EXPECT_EQ(*key->enum_value(0), (RegistryValue{"InstallPath", std::string("/opt/quarn-sync"), REG_SZ}));
  EXPECT_EQ(*key->enum_value(1), (RegistryValue{"EolNotificationOverride", std::uint32_t{3}, REG_DWORD}));
  EXPECT_EQ(key->enum_value(2)->type, REG_EXPAND_SZ);
  EXPECT_EQ(std::get<std::uint64_t>(key->enum_value(3)->data), 18446744073709551615ull);
  EXPECT_EQ(std::get<std::vector<std::string>>(key->enum_value(4)->data), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(key->enum_value(5)->data), (std::vector<std::uint8_t>{0, 255, 16}));
  EXPECT_EQ(std::get<std::uint32_t>(key->enum_value(6)->data), 0xFFFFFFFFu);
  EXPECT_FALSE(key->enum_value(7).has_value());
  EXPECT_EQ(std::get<std::string>(key->query_value("installpath").data), "/opt/quarn-sync");

  // Subkeys: direct children once each, in file order, whatever their case.
  ASSERT_EQ(key->subkey_count(), 2u);
  EXPECT_EQ(*key->enum_subkey(0), "Overlays");
  EXPECT_EQ(*key->enum_subkey(1), "Context");
  // A key that only exists as a parent of another can be opened and is empty.
  EXPECT_EQ(hive.open_key("SOFTWARE\\Quarn")->value_count(), 0u);
  EXPECT_TRUE(hive.key_exists("SOFTWARE"));
}

TEST_F(RegistryTest, KeyAndValueNotFoundAreDistinctNotFoundErrors) {
  auto hive = trusted_machine_hive(write_hive(R"({"SOFTWARE\\Quarn\\QuarnSync": {"A": "1"}})"));
  try {
    hive.open_key("SOFTWARE\\Other");
    FAIL();
  } catch (const RegistryKeyNotFoundError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(error.winerror(), kWinErrorFileNotFound);
  }
  auto key = hive.open_key(kVendorKey);
  try {
    key->query_value("B");
    FAIL();
  } catch (const RegistryValueNotFoundError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  } catch (const RegistryKeyNotFoundError&) {
    FAIL() << "a missing value is not a missing key";
  }
  // A missing file is an empty hive, not an error.
  RegistryHive missing({.file = dir_ / "none.json", .required_owner = ::getuid()});
  EXPECT_THROW(missing.open_key(kVendorKey), RegistryKeyNotFoundError);
}

TEST_F(RegistryTest, UntrustedOrCorruptMachineFileIsIgnored) {
  const std::string json = R"({"SOFTWARE\\Quarn\\QuarnSync": {"A": "1"}})";
  // Writable by the group: anyone of the group could set policy.
  auto group_writable = trusted_machine_hive(write_hive(json, 0664));
  EXPECT_THROW(group_writable.open_key(kVendorKey), RegistryKeyNotFoundError);
  // Owned by someone else than the required owner (root for the real machine hive).
  RegistryHive foreign_owner({.file = write_hive(json, 0644), .required_owner = ::getuid() + 1});
  EXPECT_THROW(foreign_owner.open_key(kVendorKey), RegistryKeyNotFoundError);
  // The same file, trusted, is read.
  EXPECT_NO_THROW(trusted_machine_hive(write_hive(json, 0644)).open_key(kVendorKey));
  // Unparsable policy is ignored rather than stopping the program.
  auto corrupt = trusted_machine_hive(write_hive("{ not json", 0644));
  EXPECT_EQ(corrupt.take_ignored_file_warning(), std::nullopt);
  EXPECT_THROW(corrupt.open_key(kVendorKey), RegistryKeyNotFoundError);
  // The caller is told why, once per reason.
  const std::optional<std::string> warning = corrupt.take_ignored_file_warning();
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->rfind("Ignoring registry file " + corrupt.file().string() + ": ", 0), 0u) << *warning;
  EXPECT_EQ(corrupt.take_ignored_file_warning(), std::nullopt);
  EXPECT_FALSE(corrupt.key_exists(kVendorKey));
  EXPECT_EQ(corrupt.take_ignored_file_warning(), std::nullopt) << "the same reason is not told again";
  auto bad_value = trusted_machine_hive(write_hive(R"({"K": {"V": true}})", 0644));
  EXPECT_FALSE(bad_value.key_exists("K"));
  // And the machine hive is never written.
  EXPECT_THROW(group_writable.set_value(kVendorKey, {"A", std::string("2"), REG_SZ}), RegistryError);
}

TEST_F(RegistryTest, UserHiveWritesAtomicallyAndNeverOverwritesACorruptFile) {
  auto file = dir_ / "config" / "quarn-sync" / "registry.json";
  RegistryHive hive({.file = file, .writable = true});
  hive.set_value("Software\\Quarn", {"Name", std::string("x"), REG_SZ});
  hive.set_value("Software\\Quarn", {"Count", std::uint32_t{7}, REG_DWORD});
  hive.set_value("software\\quarn", {"name", std::string("y"), REG_SZ});  // replaces, keeps its place
  hive.create_key("Software\\Quarn\\Sub");

  auto key = hive.open_key("Software\\Quarn");
  ASSERT_EQ(key->value_count(), 2u);
  EXPECT_EQ(*key->enum_value(0), (RegistryValue{"Name", std::string("y"), REG_SZ}));
  EXPECT_EQ(*key->enum_subkey(0), "Sub");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  hive.delete_value("Software\\Quarn", "COUNT");
  EXPECT_EQ(hive.open_key("Software\\Quarn")->value_count(), 1u);
  EXPECT_THROW(hive.delete_value("Software\\Quarn", "Count"), RegistryValueNotFoundError);
  hive.delete_key("Software\\Quarn");
  EXPECT_FALSE(hive.key_exists("Software\\Quarn\\Sub"));
  EXPECT_TRUE(hive.key_exists("Software"));

  // A data shape that does not match the type is refused before anything is written.
  EXPECT_THROW(hive.set_value("K", {"V", std::string("text"), REG_DWORD}), RegistryError);

  std::ofstream(file) << "{ broken";
  EXPECT_THROW(hive.open_key("Software"), RegistryCorruptError);
  EXPECT_THROW(hive.set_value("K", {"V", std::string("x"), REG_SZ}), RegistryCorruptError);
  EXPECT_EQ(read_file(file), "{ broken");
}

// Binary data is pairs of hexadecimal digits and nothing else: a file with anything other is corrupt
// and kept as it is.
TEST_F(RegistryTest, BinaryDataThatIsNotHexDigitsMakesTheFileCorrupt) {
  for (const std::string data : {"0", "0g", " 1", "+1", "-1", "0x10"}) {
    SCOPED_TRACE(data);
    auto file = dir_ / "config" / "registry.json";
    std::filesystem::create_directories(file.parent_path());
    const std::string text = R"({"K": {"Blob": {"type": "REG_BINARY", "data": ")" + data + R"("}}})";
    std::ofstream(file) << text;
    RegistryHive hive({.file = file, .writable = true});
    EXPECT_THROW(hive.open_key("K"), RegistryCorruptError);
    EXPECT_EQ(read_file(file), text);
  }
}

// A file nested deeper than any registry holds is corrupt, said as such, whether it nests at the top
// or inside a value: the user's hive neither reads nor overwrites it, the machine's is ignored.
TEST_F(RegistryTest, ADeeplyNestedFileIsCorruptAndKept) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& text : {deep, std::string(100'000, '['), R"({"K": {"V": )" + deep + "}}"}) {
    SCOPED_TRACE(text.substr(0, 12));
    auto file = dir_ / "config" / "registry.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    RegistryHive hive({.file = file, .writable = true});
    try {
      hive.open_key("K");
      ADD_FAILURE() << "read";
    } catch (const RegistryCorruptError& error) {
      EXPECT_NE(std::string(error.what()).find("nest deeper than 64 levels"), std::string::npos) << error.what();
    }
    EXPECT_THROW(hive.set_value("K", {"V", std::string("x"), REG_SZ}), RegistryCorruptError);
    EXPECT_EQ(read_file(file), text);
    EXPECT_FALSE(trusted_machine_hive(write_hive(text, 0644)).key_exists("K"));
  }
}

TEST_F(RegistryTest, ScopedOverrideReplacesTheProcessHive) {
  auto hive = std::make_shared<RegistryHive>(
      RegistryHiveOptions{.file = write_hive(R"({"K": {"V": "1"}})"), .required_owner = ::getuid()});
  auto before = registry_hive(RegistryRoot::HKEY_LOCAL_MACHINE);
  {
    ScopedRegistryHiveOverride scoped(RegistryRoot::HKEY_LOCAL_MACHINE, hive);
    EXPECT_EQ(registry_hive(RegistryRoot::HKEY_LOCAL_MACHINE), hive);
  }
  EXPECT_EQ(registry_hive(RegistryRoot::HKEY_LOCAL_MACHINE), before);
  EXPECT_EQ(default_registry_file(RegistryRoot::HKEY_LOCAL_MACHINE).filename(), "registry.json");
}

}  // namespace
}  // namespace quarn::os
