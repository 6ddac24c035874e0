// The platform's path utilities under one name: `path_utils::get_case_correct_sys_path(...)`.
// On this build they are the Windows path utilities (util/win/win_path_utils).
#pragma once

#include "util/win/win_path_utils.h"

namespace quarn {
namespace path_utils = win_path_utils;
}  // namespace quarn
