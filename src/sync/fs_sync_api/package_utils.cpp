/*
 * Deletes a local package only after moving it into a temporary folder and comparing its checksum
 * there, and hands a downloaded package archive back to be placed as it is. Checksums need a state
 * builder, which exists only when the temporary folders have a file system; deletion therefore
 * obtains it before touching the package.
 */
#include "sync/fs_sync_api/package_utils.h"

#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "os/file_tree.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "util/fs_errors.h"

namespace quarn {

// The builder is made from the provider's file system, so the provider must be initialised first,
// as the member order ensures.
PackageUtils::PackageUtils(const std::string& sync_root_sys_path, TempFolderProvider::Hooks hooks)
    : temp_folder_provider_(sync_root_sys_path, std::move(hooks)) {
  if (const LocalOSFS* temp_os_fs = temp_folder_provider_.local_os_fs()) {
    builder_ = std::make_unique<LocalNativeStateBuilder>(*temp_os_fs);
  }
}

// Turns a missing builder into an error about the temporary folder, so callers get a usable
// reference or an exception.
const LocalNativeStateBuilder& PackageUtils::builder() const {
  if (!builder_) {
    throw TempFolderCreationError({.path = temp_folder_provider_.sys_path_on_target_volume()});
  }
  return *builder_;
}

PackageUtils::Extraction PackageUtils::handle_package_extraction(const std::string& archive_sys_path,
                                                                 std::string_view /*package_name*/) const {
  // This platform has no package folders (LocalOSFS::is_sibling_folder_supported() is false): the
  // archive is placed as a file named like the package.
  return Extraction{.package_native_state = nullptr, .sys_path = archive_sys_path, .unpacked = false};
}

void PackageUtils::delete_package(const std::string& package_sys_path, const ItemState& old_item_state) const {
  quarn_convert_os_errors("delete_package", package_sys_path, [&] {
    const LocalNativeStateBuilder& state_builder = builder();
    // Removed by hand below, and only once the package is known to be the expected one.
    TempFolder temp_folder = temp_folder_provider_.new_temp_folder("", /*clean_on_exit=*/false);
    // Keeping the name means Notes.pages is checked and, if needed, moved back under the same
    // name.
    const std::string name = std::filesystem::path(package_sys_path).filename().string();
    const std::string moved_sys_path = (std::filesystem::path(temp_folder.sys_path()) / name).string();
    try {
      // Moving comes before the checksum so that what is checked is also what gets removed, even
      // if something new appears at the old path.
      os::rename_no_replace(package_sys_path, moved_sys_path);
    } catch (...) {
      // The folder is still empty and remove is not recursive; its error is dropped so that the
      // rename's own failure is the one raised.
      std::error_code ignored;
      std::filesystem::remove(temp_folder.sys_path(), ignored);
      throw;
    }
    const std::string moved_path = temp_folder_provider_.local_os_fs()->api().get_path_from_sys_path(moved_sys_path);
    const std::optional<std::string> current_checksum = state_builder.package_checksum(moved_path);
    // A checksum that cannot be computed counts as a mismatch, even when the expected one is
    // missing too.
    if (!current_checksum || current_checksum != old_item_state.checksum()) {
      QLOG_WARNING("Local Delete (package) failed. Checksum mismatch. current checksum={}.  expected checksum={}",
                   current_checksum.value_or("None"), old_item_state.checksum().value_or("None"));
      try {
        os::rename_no_replace(moved_sys_path, package_sys_path);
      } catch (const std::system_error& e) {
        QLOG_ERROR("Could not move the package back to {}; it stays at {}: {}", package_sys_path, moved_sys_path,
                   e.what());
        // Leaving here skips the clean-up below, so the folder that now holds the only copy is
        // kept.
        throw;
      }
      std::error_code ignored;
      std::filesystem::remove(temp_folder.sys_path(), ignored);
      throw FSResourceInvalidError({.path = package_sys_path, .opname = "delete_package"});
    }
    // Reached only after the checksums matched; this removes the package together with its
    // temporary folder.
    os::remove_tree(temp_folder.sys_path());
  });
}

// Without a temporary file system the answer is false, not an error.
bool PackageUtils::is_legacy_package(std::string_view name) const {
  const LocalOSFS* temp_os_fs = temp_folder_provider_.local_os_fs();
  return temp_os_fs && temp_os_fs->extended_api().is_legacy_package(name);
}

}  // namespace quarn
