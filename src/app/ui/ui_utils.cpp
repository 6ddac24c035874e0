/*
 * Chooses the image name for an item, tells adapter ids apart by prefix and words the list of
 * supported file systems. The image choice tries the file name first and turns to the disk only
 * when the name settles nothing. Apart from the configuration and those disk lookups, results
 * depend on the arguments alone.
 */
#include "app/ui/ui_utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include "conf/configuration.h"
#include "os/text.h"
#include "platform/item_lookups.h"
#include "util/sync_root_paths.h"

namespace quarn::ui {

namespace {

// The extensions that have an image of the same name.
constexpr std::array<std::string_view, 101> kImageExtensions = {
    "3g2",  "3gp",  "3gpp",   "7z",   "ai",   "app",  "asp",  "avi",  "ax",   "bat",  "bmp",  "cdr",  "css",
    "csv",  "dmg",  "doc",    "docx", "dwf",  "dwg",  "eps",  "epvb", "exe",  "f4v",  "fla",  "fli",  "flv",
    "fnt",  "fon",  "gbr",    "gdoc", "gif",  "gpresentation",    "gspreadsheet", "html", "indd", "iso",  "jpeg",
    "jpg",  "js",   "jsp",    "m2ts", "m2v",  "m4a",  "m4v",  "midi", "mind", "mkv",  "mm",   "mov",  "mp3",
    "mp4",  "mpa",  "mpeg",   "mpp",  "msg",  "mts",  "odp",  "ods",  "odt",  "ogg",  "otf",  "pdd",  "pdf",
    "php",  "png",  "ppt",    "pptx", "psb",  "psd",  "qbb",  "qfx",  "qif",  "qt",   "ra",   "ram",  "rar-155",
    "rar-157", "rar", "raw",  "rtf",  "sql",  "svg",  "swf",  "tif",  "tiff", "tt",   "ttf",  "txt",  "vsd",
    "wav",  "webdoc", "wma",  "wmf",  "wmv",  "wpd",  "wwap", "xls",  "xlsx", "xml",  "xpi",  "zip",
};

// The extension of a file name, lower-cased; none without a dot after the name's leading dots.
std::optional<std::string> extension_of(std::string_view filename) {
  // Leading dots do not start an extension. For ".bashrc" start is 1 and the last dot is 0, so
  // there is none; for ".a.TXT" start is 1 and the dot is 2, giving "txt". A name that is empty or
  // all dots has no start and ends here.
  std::size_t start = filename.find_first_not_of('.');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot < start) return std::nullopt;
  // A name ending in a dot, such as "report.", gives an empty extension, which matches no table
  // entry.
  return os::ascii_lower(filename.substr(dot + 1));
}

bool is_existing_folder_in_sync_root(const std::string& relative_path) {
  try {
    std::string sys_path = get_sys_path_from_relative_path(relative_path);
    // A package is a directory on disk but is presented as a single item, so it does not get the
    // folder image.
    return get_is_directory(sys_path) && !get_is_package(sys_path);
  } catch (const std::exception&) {
    // A path that leaves the sync folder, a sync folder not set or gone, an unreadable parent:
    // the item is shown with the generic image.
    return false;
  }
}

bool begins_with_prefix_and_digit(std::string_view id, std::string_view prefix) {
  // The strict size comparison guarantees a character at the index read next. Only that one is
  // tested: "local_7" and "local_7x" pass, "local_" and "local_x" do not. The cast is needed
  // because isdigit is undefined for negative char values.
  return id.size() > prefix.size() && id.substr(0, prefix.size()) == prefix &&
         std::isdigit(static_cast<unsigned char>(id[prefix.size()])) != 0;
}

}  // namespace

std::string file_type_image_name_for_filename(std::string_view filename, const std::optional<std::string>& path) {
  if (auto extension = extension_of(filename)) {
    // The extension wins over the item's kind: a folder called "photos.zip" gets the "zip" image,
    // without a disk lookup.
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), *extension) != kImageExtensions.end()) {
      return *extension;
    }
  }
  if (path && is_existing_folder_in_sync_root(*path)) return std::string(kGenericFolderImageName);
  return std::string(kGenericFileImageName);
}

bool is_local_fs(std::string_view fs_adapter_id) { return begins_with_prefix_and_digit(fs_adapter_id, "local_"); }

bool is_quarn_fs(std::string_view fs_adapter_id) { return begins_with_prefix_and_digit(fs_adapter_id, "quarn_"); }

std::string supported_file_systems_text() {
  const std::vector<std::string> types =
      Configuration::get_shared_instance().get_string_list("client.file_systems_allow_list");
  std::string text;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The last separator is " or ", the earlier ones are commas: three types a, b and c give "a, b
    // or c". One type stands alone, and an empty list gives an empty text.
    if (i > 0) text += i + 1 == types.size() ? " or " : ", ";
    text += types[i];
  }
  return text;
}

}  // namespace quarn::ui
