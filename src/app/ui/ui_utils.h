// Small pieces that several parts of the user interface share: the modes of the open dialog, the
// name of the file-type image shown for an item, and the tests that tell from an adapter id which
// side of the engine it names, the file systems the sync folder may lie on. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::ui {

// Bit flags of the open dialog's modes.
struct OpenDialogModeTypes {
  static constexpr int FOLDER = 1;
  static constexpr int FILE = 2;
  static constexpr int MULTIPLE = 4;
};

struct OpenDialogMode {
  static constexpr int SINGLE_FOLDER = OpenDialogModeTypes::FOLDER;
  static constexpr int SINGLE_FILE = OpenDialogModeTypes::FILE;
  static constexpr int MULTIPLE_FOLDERS = OpenDialogModeTypes::FOLDER | OpenDialogModeTypes::MULTIPLE;
  static constexpr int MULTIPLE_FILES = OpenDialogModeTypes::FILE | OpenDialogModeTypes::MULTIPLE;

  static constexpr bool is_folder_mode(int mode) { return (mode & OpenDialogModeTypes::FOLDER) != 0; }
  static constexpr bool is_file_mode(int mode) { return (mode & OpenDialogModeTypes::FILE) != 0; }
  static constexpr bool is_multiple_mode(int mode) { return (mode & OpenDialogModeTypes::MULTIPLE) != 0; }
};

// The image names for items without an image of their own.
inline constexpr std::string_view kGenericFileImageName = "generic";
inline constexpr std::string_view kGenericFolderImageName = "generic-folder";

// The image name of an item: its extension (after the last dot, lower-cased; a name whose only dot
// is its first character has none) when an image of that name exists; otherwise "generic-folder"
// when `path` (relative to the sync folder) names an existing folder that is not a package; else
// "generic". A path that cannot be resolved or looked up gives "generic".
std::string file_type_image_name_for_filename(std::string_view filename,
                                              const std::optional<std::string>& path = std::nullopt);

// Whether the adapter id names the local side ("local_" and at least one digit) or the cloud side
// ("quarn_" and at least one digit).
bool is_local_fs(std::string_view fs_adapter_id);
bool is_quarn_fs(std::string_view fs_adapter_id);

// The file systems a sync folder may lie on, for the texts that name them: "ext2, ext3, ext4,
// btrfs, xfs, f2fs, zfs or tmpfs" (the setting client.file_systems_allow_list).
std::string supported_file_systems_text();

}  // namespace quarn::ui
