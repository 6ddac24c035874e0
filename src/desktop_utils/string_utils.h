// Text utilities of the utility library. Text inside the program is UTF-8 in std::string; these
// functions are the crossings from byte strings of unknown encoding (file names, process output,
// old files) to text, plus comparisons, formatting, prefix minification, best match and wrapping.
//
// Free functions without shared state; any thread may call them. Lengths and positions of text are
// counted in characters (code points), not bytes.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <concepts>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// ---- Text and bytes ----------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_with_replacement(std::string_view bytes);

// The bytes as text: unchanged when they are UTF-8; else decoded from the character set that
// detection reports (when it reports one other than UTF-8 and every byte converts); else UTF-8
// with replacement characters. Never fails and never drops the bytes that follow a bad one.
std::string ensure_unicode_string(std::string_view string);
// No value gives the text "None".
inline std::string ensure_unicode_string(std::nullopt_t) { return "None"; }
template <typename T>
  requires std::convertible_to<const T&, std::string_view>
std::string ensure_unicode_string(const std::optional<T>& string) {
  return string ? ensure_unicode_string(std::string_view(*string)) : ensure_unicode_string(std::nullopt);
}

std::vector<std::string> ensure_unicode_strings(const std::vector<std::string>& strings);

// The UTF-8 bytes of a text (text already is UTF-8, so this is the identity).
std::string ensure_byte_string(std::string_view string);

// A path in the bytes of the file-system encoding (UTF-8 on Linux: the path's own bytes).
std::string ensure_byte_string_for_file_sys_path(const std::filesystem::path& sys_path);
// File-system bytes as text: UTF-8 when valid, else as ensure_unicode_string decodes them.
std::string ensure_unicode_string_for_file_sys_path(std::string_view sys_path);

// Equality of two strings compared as UTF-8 bytes.
bool compare_strings(std::string_view first, std::string_view second);

// The lower-cased text (Unicode rules; bytes that are not UTF-8 only have ASCII letters lowered).
// This lowers; it does not fold ("ſ" stays "ſ"): see unicode_case_fold.
std::string casefold(std::string_view text);
template <typename T>
  requires std::convertible_to<const T&, std::string_view>
std::optional<std::string> casefold(const std::optional<T>& text) {
  if (!text) return std::nullopt;
  return casefold(std::string_view(*text));
}

// Full Unicode case folding (ICU's default folding), for comparisons without regard to case: "ſ",
// "S" and "s" all give "s", "ß" gives "ss". Ill-formed UTF-8 becomes U+FFFD.
std::string unicode_case_fold(std::string_view text);

// ASCII letters lowered, every other byte kept (no locale plays a part).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equality of two texts whose ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The white space of the ASCII range: blank, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// The text without the characters of `chars` at either end (ASCII white space by default).
std::string_view strip(std::string_view text, std::string_view chars = kAsciiWhitespace);

// ---- Formatting --------------------------------------------------------------------------------

// "handleMenuItemClick" gives "handle_menu_item_click", "HTTPResponse" gives "http_response".
std::string camel_case_to_underscores(std::string_view name);

// "1.5 KB", "100.0 bytes": divided by 1024 until below 1024, one decimal, up to "YB".
std::string get_human_readable_size(double size);

// "3:05PM, Jan 07" (no leading zero on the hour), from a broken-down time or a point in time shown
// in local time.
std::string format_datetime(const std::tm& date_time);
std::string format_datetime(std::chrono::system_clock::time_point date_time);

// The text forms of the items joined by the separator.
template <typename Range>
std::string stringify_list(const Range& obj_list, std::string_view sep = ",") {
  return fmt::format("{}", fmt::join(obj_list, sep));
}

// True for a string that is empty or only white space (Unicode white space included); false for
// no value.
bool is_empty_or_whitespace(std::string_view string);
template <typename T>
  requires std::convertible_to<const T&, std::string_view>
bool is_empty_or_whitespace(const std::optional<T>& string) {
  return string && is_empty_or_whitespace(std::string_view(*string));
}

// Every "0x" followed by hexadecimal digits replaced by "<memory address>".
std::string scrub_memory_addresses(std::string_view string);

// Each line word-wrapped to `width` characters; words longer than the width stay whole unless
// `break_long_words`. Lines are joined by "\n".
std::string wrap_text(std::string_view text, std::size_t width, bool break_long_words = false);

// ---- Prefixes and matches ----------------------------------------------------------------------

// The common prefix of the two strings (the whole string when they are equal); with separator
// characters, cut before the last separator in that prefix (a prefix without a separator leaves
// nothing). None when the result is empty or shorter than `min_length`.
std::optional<std::string> find_matching_prefix(std::string_view string_a, std::string_view string_b,
                                                std::size_t min_length,
                                                std::optional<std::string_view> sep_chars = "/");

// A compressed form of a multi-line text (stack traces in telemetry): taking the lines from the
// last to the first, a line that shares a prefix of at least `min_length` with an earlier-taken
// line has that prefix replaced by "{i.n}" (i the partner's index among the reversed lines, n the
// prefix's length). The lines are put back in order and joined by "\n ".
std::string minify_lines_of_text(std::string_view raw_text, std::size_t min_length,
                                 std::optional<std::string_view> sep_chars = std::nullopt);

// Among the words equal to the target without regard to case, the one with most characters equal
// to the target's at the same positions; ties go to the earliest; a word with no such character
// is never chosen.
std::optional<std::string> find_best_match(std::string_view target, const std::vector<std::string>& words);

}  // namespace quarn
