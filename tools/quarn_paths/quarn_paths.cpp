// quarn-paths: prints every application file and folder of Quarn Sync, for both run modes, and the
// administrator settings. It creates no file; the only folder it may create is the data folder,
// which the file manager always makes when it names the logs folder of the mirror mode.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "platform/file_manager/file_manager.h"

namespace {

using quarn::DirectoryType;
using quarn::FileManager;
using quarn::FileType;

// Runs one lookup and turns its result into text for a row. An exception becomes "(unavailable:
// ...)", so one failing lookup costs its own row and not the rest of the listing.
template <typename Query>
std::string describe(Query&& query) {
  try {
    auto path = query();
    // The choice has to be made at compile time: a plain std::string has neither the truth test
    // nor the dereference in the other branch, which serves lookups that may come back empty.
    if constexpr (std::is_same_v<decltype(path), std::string>) {
      return path;
    } else {
      return path ? *path : std::string("(none)");
    }
  } catch (const std::exception& error) {
    return fmt::format("(unavailable: {})", error.what());
  }
}

// Works as an exclusion list: a directory type added to the enumeration later gets a row unless it
// is named here.
bool provided(std::string_view directory_type) {
  return directory_type != DirectoryType::SYNC_LIBRARY_DIRECTORY &&
         directory_type != DirectoryType::DIAGNOSTIC_REPORTS_DIRECTORY &&
         directory_type != DirectoryType::FINDER_SYNC_EXTENSION_LOG_DIRECTORY;
}

void print_mode(const char* mode) {
  ::setenv("SYNC_MODE", mode, 1);
  // The reset follows setenv so that a configuration built for the lookups below cannot predate
  // this mode. The last mode set also stays in force for the settings main prints afterwards.
  quarn::Configuration::reset_shared_instance();
  fmt::print("[{}]\n", mode);
  for (std::string_view type : quarn::enum_values<DirectoryType>()) {
    if (!provided(type)) continue;
    fmt::print("  {:<38} {}\n", type, describe([&] { return FileManager::get_directory_sys_path(type); }));
  }
  for (std::string_view type : quarn::enum_values<FileType>()) {
    fmt::print("  {:<38} {}\n", type, describe([&] { return FileManager::get_file_sys_path(type, false); }));
  }
  fmt::print("  {:<38} {}\n", "sync app", describe([] { return FileManager::get_quarn_sync_app_sys_path(); }));
  fmt::print("  {:<38} {}\n", "restarter", describe([] { return FileManager::get_sync_app_restarter_path(); }));
  fmt::print("  {:<38} {}\n", "cpu limiter", describe([] { return FileManager::get_cpulimit_executable_file_sys_path(); }));
}

}  // namespace

// Exit status 1 covers only exceptions raised outside describe; a listing with "(unavailable:
// ...)" rows still returns 0.
int main() {
  try {
    print_mode("GEN4");
    print_mode("QUARN_DESKTOP");
    fmt::print("[administrator settings]\n");
    fmt::print("  {:<38} {}\n", "sync folder", describe([] { return FileManager::get_admin_configured_sync_root_sys_path(); }));
    fmt::print("  {:<38} {}\n", "end-of-life notice policy",
               describe([] {
                 int setting = FileManager::get_eol_admin_setting_from_system();
                 // A number without a matching enumerator prints as "?".
                 return std::string(quarn::enum_name<quarn::EOLNotificationAdminSetting>(setting).value_or("?"));
               }));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarn-paths: %s\n", error.what());
    return 1;
  }
}
