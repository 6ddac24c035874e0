// Character sets of byte strings that arrive from outside (file names, process output, old
// files): detection with uchardet and conversion to UTF-8 with iconv.
//
// Free functions without shared state; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::os {

// The character set that the bytes most likely use (an iconv name such as "ISO-8859-1"), or none
// when the detector cannot tell.
std::optional<std::string> detect_charset(std::string_view bytes);

// The bytes converted from `charset` to UTF-8, or none when the character set is unknown to iconv
// or any part of the input is not valid in it. Never a partial result: either every byte is
// converted or nothing is returned.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset);

}  // namespace quarn::os
