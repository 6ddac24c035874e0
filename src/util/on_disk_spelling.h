// The spelling of a path on disk: the existing path that equals a given one without regard to case.
//
// Each call lists the folders on the way itself and keeps nothing: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarn {

// The existing path that equals `sys_path` without regard to case, as spelled on disk; among
// several, the one closest in case; with an inode, only one with that inode. No value when none.
std::optional<std::string> get_case_aware_sys_path(const std::string& sys_path,
                                                   std::optional<std::uint64_t> inode = std::nullopt);

}  // namespace quarn
