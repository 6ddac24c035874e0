// Packages (folders that the Mac shows as one file) on the local side: the service keeps a package
// as one ZIP file. `PackageUtils` unpacks a downloaded package where the platform has package
// folders (elsewhere the ZIP file itself is placed, named like the package), and deletes a package
// only when it is still the version the engine knows. `PackageDownload` refuses a package download;
// `parse_package_download_exceptions` turns that refusal into a failed result.
//
// Temporary folders come from the sync folder's volume (".quarnsync"), so packages move in and out
// of them by renaming. A `PackageUtils` is owned by the mirror mode's local sync API; it keeps no
// state that changes, so any thread may use it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/temp_folder_provider.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/item_state.h"
#include "sync/core/sync_failure_reason.h"

namespace quarn {

// A package download was refused.
class PackageDownload : public std::runtime_error {
 public:
  PackageDownload() : std::runtime_error("PackageDownload") {}
};

// Runs `operation` (a sync API operation answering an FSAPIResult); a PackageDownload it raises
// becomes a failed result with PACKAGE_DOWNLOAD_DISABLED naming the side `adapter_name`.
template <typename Operation>
FSAPIResult parse_package_download_exceptions(const std::string& adapter_name, Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const PackageDownload&) {
    return FSAPIResult(false, SyncFailureReason::PACKAGE_DOWNLOAD_DISABLED, nullptr, nullptr, std::nullopt,
                       adapter_name);
  }
}

class PackageUtils {
 public:
  struct Extraction {
    // The unpacked package's state (no parent, the package's name), or null when not unpacked.
    std::shared_ptr<const LocalNativeState> package_native_state;
    // What to place: the unpacked folder, or the archive itself.
    std::string sys_path;
    bool unpacked = false;
  };

  explicit PackageUtils(const std::string& sync_root_sys_path, TempFolderProvider::Hooks hooks = {});
  PackageUtils(const PackageUtils&) = delete;
  PackageUtils& operator=(const PackageUtils&) = delete;

  // Where the platform has package folders, unpacks the archive into a new temporary folder (kept:
  // the caller moves it into place) and answers it when the platform takes it for a package;
  // otherwise (and always on this platform) the archive itself, to be placed as a file.
  Extraction handle_package_extraction(const std::string& archive_sys_path, std::string_view package_name) const;

  // Moves the package aside into a temporary folder and removes it there when its checksum is the
  // one of `old_item_state`. Otherwise the package is moved back and FSResourceInvalidError is
  // raised (VERSION_MISMATCH); should something have taken its place meanwhile, the package stays
  // in the temporary folder rather than being lost. Other failures are file-system errors.
  void delete_package(const std::string& package_sys_path, const ItemState& old_item_state) const;

  // Whether the platform would take a folder of that name for a package (never here).
  bool is_legacy_package(std::string_view name) const;

  const TempFolderProvider& temp_folder_provider() const { return temp_folder_provider_; }

 private:
  const LocalNativeStateBuilder& builder() const;

  TempFolderProvider temp_folder_provider_;
  std::unique_ptr<LocalNativeStateBuilder> builder_;  // over the temporary folders; null without them
};

}  // namespace quarn
