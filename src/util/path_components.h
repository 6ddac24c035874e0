// Lexical helpers on "/"-separated paths, shared by the path, look-up and conflict-copy modules of
// this folder. They read only the text: no file system is asked. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn {

// The path without trailing separators ("/" stays "/").
std::string_view without_trailing_separators(std::string_view path);

// (everything up to and including the last separator, the last component); ("", path) without a
// separator.
std::pair<std::string, std::string> split_last_component(std::string_view path);

// The non-empty components of the lexically normalised path ("/a//b/./c" gives "/", "a", "b", "c").
std::vector<std::string> non_empty_components(std::string_view path);

// The absolute, lexically normalised form of a folder path, without trailing separators: what a file
// system rooted at that folder calls its root (a relative path is taken from the working folder).
std::string normalized_root_sys_path(const std::string& root_sys_path);

// The full path of `path` below the normalised root `root_sys_path`: "." and empty components dropped,
// ".." taken back. A path that leaves the root, or holds a NUL character, is refused with FSPathError
// naming it, so that no outside name can reach a file beside the root.
std::string join_below_root(std::string_view root_sys_path, std::string_view path);

}  // namespace quarn
