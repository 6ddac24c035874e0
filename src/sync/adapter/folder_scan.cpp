#include "sync/adapter/folder_scan.h"

#include <fmt/format.h>

#include "util/fs_errors.h"
#include "util/item_type.h"

namespace quarn {

void PathNativeIDValidator::check(const std::string& path, const LocalNativeID& native_id) const {
  FileInfo info;
  try {
    info = local_os_fs_.extended_api().get_file_info_from_path(path, false);
  } catch (const FSResourceNotFoundError&) {
    // Nothing at the path carries the expected id either: the item moved away.
    throw InvalidNativeID(fmt::format("Nothing is at '{}', expected the native id {}", path, native_id));
  }
  if (info.native_id != native_id) {
    throw InvalidNativeID(fmt::format("The item at '{}' has the native id {}, not {}", path, info.native_id, native_id));
  }
}

FolderScan::FolderScan(std::string name, std::optional<std::string> parent_path,
                       std::optional<LocalNativeID> parent_native_id, const LocalOSFS& local_os_fs,
                       bool scanning_a_mac_package)
    : local_os_fs_(local_os_fs), validator_(local_os_fs), scanning_a_mac_package_(scanning_a_mac_package) {
  fringe_.push_back(TreeNode{std::move(parent_native_id), std::move(parent_path), std::move(name)});
}

std::optional<FolderScanEntry> FolderScan::next() {
  if (fringe_.empty()) return std::nullopt;
  TreeNode node = std::move(fringe_.front());
  fringe_.pop_front();
  last_tree_node_ = node;

  std::string path;
  FileInfo info;
  if (node.parent_path) {
    path = node.parent_path->empty() ? node.name : *node.parent_path + "/" + node.name;
    info = validator_.validate(*node.parent_path, node.parent_native_id,
                               [&] { return local_os_fs_.extended_api().get_file_info_from_path(path); });
  } else {
    path = node.name;
    info = local_os_fs_.extended_api().get_file_info_from_path(path);
  }
  const int kind = info.native_id.native_item_type;
  if (kind == NativeItemType::FOLDER || (scanning_a_mac_package_ && kind == NativeItemType::PACKAGE)) {
    const std::vector<std::string> children =
        validator_.validate(path, info.native_id, [&] { return local_os_fs_.api().list_folder(path); });
    for (const std::string& child : children) fringe_.push_back(TreeNode{info.native_id, path, child});
  }
  return FolderScanEntry{std::move(info), std::move(path), std::move(node.parent_native_id)};
}

void FolderScan::retry_nodes(const std::vector<TreeNode>& nodes) {
  for (const TreeNode& node : nodes) fringe_.push_back(node);
}

}  // namespace quarn
