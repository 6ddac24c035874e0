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

}  // namespace quarn
