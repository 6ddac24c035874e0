// For tests: HKEY_LOCAL_MACHINE replaced, for the object's life, by a trusted file of the given
// JSON contents written into a test folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "os/registry.h"
#include "support/temp_dir.h"

namespace quarn::test_support {

class ScopedMachineRegistry {
 public:
  explicit ScopedMachineRegistry(const TempDir& dir, const std::string& json = "{}") : dir_(dir) { set(json); }

  // Replaces the contents; `mode` other than 0644 makes the file untrusted (writable by others).
  void set(const std::string& json, mode_t mode = 0644) {
    auto file = dir_.write("hklm-" + std::to_string(++count_) + ".json", json);
    ::chmod(file.c_str(), mode);
    override_.reset();
    override_.emplace(os::RegistryRoot::HKEY_LOCAL_MACHINE,
                      std::make_shared<os::RegistryHive>(os::RegistryHiveOptions{.file = file, .required_owner = ::getuid()}));
  }
  // Values of the vendor key, given as the members of a JSON object ("Name": value, ...).
  void set_vendor_values(const std::string& values) {
    set(R"({"SOFTWARE\\Quarn\\QuarnSync": {)" + values + "}}");
  }

 private:
  const TempDir& dir_;
  int count_ = 0;
  std::optional<os::ScopedRegistryHiveOverride> override_;
};

}  // namespace quarn::test_support
