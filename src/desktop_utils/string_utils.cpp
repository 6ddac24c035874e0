/*
 * Decodes, compares, formats, wraps and shortens UTF-8 text. Nearly all decoding goes through
 * `utf8_step`, which gives one character or one ill-formed stretch together with its length;
 * `code_points` and `char_offsets` both advance by it, so their character counts agree. ICU
 * supplies the Unicode rules for case and white space, while plain ASCII work goes to the `os`
 * helpers. The larger functions build on the small ones: `minify_lines_of_text` on
 * `find_matching_prefix`, and `find_best_match` on `casefold` and `code_points`.
 */
#include "desktop_utils/string_utils.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <regex>
#include <utility>

#include "os/charset.h"
#include "os/text.h"

namespace quarn {

namespace {

using os::Utf8Step;
using os::utf8_step;

// The code points of valid UTF-8 text (replacement characters for anything else).
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Step step = utf8_step(text, i);
    out.push_back(step.valid ? step.code_point : U'\uFFFD');
    i += step.length;
  }
  return out;
}

// Byte offsets of the start of each character of `text`, plus its end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  // Holds one entry more than there are characters: "aé" gives 0, 1, 3, and empty text gives just
  // 0. `char_count` relies on this when it subtracts one.
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    i += utf8_step(text, i).length;
  }
  offsets.push_back(text.size());
  return offsets;
}

std::size_t char_count(std::string_view text) { return char_offsets(text).size() - 1; }

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

// Breaks at "\r\n", "\n" or a lone "\r". A break at the very end adds no empty line, but one in
// the middle does: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

}  // namespace

// ---- Text and bytes ----------------------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) { return os::is_valid_utf8(bytes); }

std::string decode_utf8_with_replacement(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD, so the result can
  // be longer than the input.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
    }
    i += step.length;
  }
  return out;
}

std::string ensure_unicode_string(std::string_view string) {
  if (is_valid_utf8(string)) return std::string(string);
  if (std::optional<std::string> charset = os::detect_charset(string)) {
    const std::string name = ascii_lower(*charset);
    // The bytes have already failed the UTF-8 check, so a detector naming UTF-8 or its ASCII
    // subset cannot help; these fall through to replacement, as does a failed conversion.
    if (name != "utf-8" && name != "utf8" && name != "ascii") {
      if (std::optional<std::string> text = os::convert_to_utf8(string, *charset)) return *std::move(text);
    }
  }
  return decode_utf8_with_replacement(string);
}

std::vector<std::string> ensure_unicode_strings(const std::vector<std::string>& strings) {
  std::vector<std::string> out;
  out.reserve(strings.size());
  for (const std::string& s : strings) out.push_back(ensure_unicode_string(s));
  return out;
}

std::string ensure_byte_string(std::string_view string) { return std::string(string); }

std::string ensure_byte_string_for_file_sys_path(const std::filesystem::path& sys_path) { return sys_path.native(); }

std::string ensure_unicode_string_for_file_sys_path(std::string_view sys_path) {
  return ensure_unicode_string(sys_path);
}

bool compare_strings(std::string_view first, std::string_view second) { return first == second; }

std::string casefold(std::string_view text) {
  // Ill-formed text must not reach ICU, whose `fromUTF8` would replace the bad bytes with U+FFFD
  // instead of keeping them.
  if (!is_valid_utf8(text)) return ascii_lower(text);
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless "ı".
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string unicode_case_fold(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  std::string folded;
  unicode.toUTF8String(folded);
  return folded;
}

std::string ascii_lower(std::string_view text) { return os::ascii_lower(text); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) { return os::equal_ignoring_ascii_case(a, b); }

std::string_view strip(std::string_view text, std::string_view chars) { return os::strip(text, chars); }

// ---- Formatting --------------------------------------------------------------------------------

std::string camel_case_to_underscores(std::string_view name) {
  // Two passes are needed because matches cannot overlap. The first turns "handleMenuItemClick"
  // into "handle_MenuItem_Click", as "Menu" is used up before "Item" is tried; the second splits
  // "uI". The first also parts an acronym from the word after it: "HTTPResponse" becomes
  // "HTTP_Response".
  static const std::regex capitalised_word("(.)([A-Z][a-z]+)");
  static const std::regex lower_then_capital("([a-z0-9])([A-Z])");
  std::string step = std::regex_replace(std::string(name), capitalised_word, "$1_$2");
  step = std::regex_replace(step, lower_then_capital, "$1_$2");
  return ascii_lower(step);
}

std::string get_human_readable_size(double size) {
  static constexpr std::array<std::string_view, 9> units = {"bytes", "KB", "MB", "GB", "TB",
                                                            "PB",    "EB", "ZB", "YB"};
  for (std::size_t i = 0; i < units.size(); ++i) {
    // `fabs` lets negative sizes scale too: -2048 gives "-2.0 KB". The last unit has no upper
    // limit, so the loop returns there at the latest.
    if (std::fabs(size) < 1024.0 || i + 1 == units.size()) return fmt::format("{:.1f} {}", size, units[i]);
    size /= 1024.0;
  }
  return {};  // not reached
}

std::string format_datetime(const std::tm& date_time) {
  std::array<char, 64> buffer{};
  std::size_t n = std::strftime(buffer.data(), buffer.size(), "%I:%M%p, %b %d", &date_time);
  std::string text(buffer.data(), n);
  // `%I` pads the hour to two digits from 01 to 12, so at most one zero has to go. The front is
  // checked only after the empty case, which `strftime` leaves when it returns 0.
  if (!text.empty() && text.front() == '0') text.erase(0, 1);
  return text;
}

std::string format_datetime(std::chrono::system_clock::time_point date_time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date_time);
  std::tm local{};
  // Writes into the caller's own struct; `localtime` would share one static buffer between
  // threads.
  localtime_r(&seconds, &local);
  return format_datetime(local);
}

bool is_empty_or_whitespace(std::string_view string) {
  // An ill-formed byte decodes to U+FFFD, which is not white space, so such a string counts as
  // having content.
  for (char32_t cp : code_points(string)) {
    if (!is_white_space(cp)) return false;
  }
  return true;
}

std::string scrub_memory_addresses(std::string_view string) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string out;
  out.reserve(string.size());
  for (std::size_t i = 0; i < string.size();) {
    // The digit after "0x" is required, so "0xyz" is copied as it stands. A short tail is no
    // problem, since `compare` clamps its length to the end of the string.
    if (string.compare(i, 2, "0x") == 0 && i + 2 < string.size() && is_hex(string[i + 2])) {
      i += 2;
      while (i < string.size() && is_hex(string[i])) ++i;
      out.append("<memory address>");
    } else {
      out.push_back(string[i++]);
    }
  }
  return out;
}

std::string wrap_text(std::string_view text, std::size_t width, bool break_long_words) {
  // With a width of 0 the loop that cuts long words would remove nothing from `rest` and never
  // end.
  if (width < 1) width = 1;
  std::vector<std::string> out_lines;
  for (std::string_view line : split_lines(text)) {
    // Words of the line, as code points.
    std::vector<std::u32string> words;
    // Splitting into words drops leading and trailing white space and reduces each inner run to
    // the single blank put back below.
    std::u32string word;
    for (char32_t cp : code_points(line)) {
      if (is_white_space(cp)) {
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else {
        word.push_back(cp);
      }
    }
    if (!word.empty()) words.push_back(word);

    std::vector<std::u32string> wrapped;
    std::u32string current;
    auto commit = [&] {
      if (!current.empty()) wrapped.push_back(std::exchange(current, {}));
    };
    for (std::u32string& w : words) {
      // The added 1 is the joining blank: at width 5, "ab" and "cd" take 2 + 1 + 2 = 5 and still
      // share a line.
      if (current.empty() ? w.size() <= width : current.size() + 1 + w.size() <= width) {
        if (!current.empty()) current.push_back(U' ');
        current += w;
        continue;
      }
      if (w.size() <= width) {
        commit();
        current = w;
        continue;
      }
      // A word longer than a whole line.
      if (!break_long_words) {
        commit();
        // Added directly rather than left in `current`, so the next word starts a new line.
        wrapped.push_back(w);
        continue;
      }
      std::u32string_view rest(w);
      if (!current.empty()) {
        // The long word first fills up the current line. At width 5 with "ab" waiting, 5 - 2 - 1 =
        // 2 characters fit, giving "ab ab" for "abcdefgh"; "cdefg" follows and "h" is left over.
        // When no room remains after the blank, the current line is committed unchanged.
        std::size_t space_left = width > current.size() + 1 ? width - current.size() - 1 : 0;
        if (space_left > 0) {
          current.push_back(U' ');
          current += rest.substr(0, space_left);
          rest.remove_prefix(space_left);
        }
        commit();
      }
      // Strictly greater, so a remainder of exactly `width` stays in `current`, where the
      // following words are tested against it.
      while (rest.size() > width) {
        wrapped.emplace_back(rest.substr(0, width));
        rest.remove_prefix(width);
      }
      current = rest;
    }
    commit();

    std::string joined;
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      // `toUTF8String` appends to `joined`, so the pieces and line breaks already there are kept.
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(wrapped[i].data()),
                                    static_cast<int32_t>(wrapped[i].size()))
          .toUTF8String(joined);
    }
    // A line without words adds an empty string here, which preserves blank lines between
    // paragraphs.
    out_lines.push_back(std::move(joined));
  }
  std::string result;
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    if (i > 0) result.push_back('\n');
    result += out_lines[i];
  }
  return result;
}

// ---- Prefixes and matches ----------------------------------------------------------------------

std::optional<std::string> find_matching_prefix(std::string_view string_a, std::string_view string_b,
                                                std::size_t min_length, std::optional<std::string_view> sep_chars) {
  // Counted in bytes, then moved back to a character boundary: "é" (C3 A9) and "è" (C3 A8) share
  // one byte, but byte 1 is a continuation byte, so the common length drops to 0.
  std::size_t common = 0;
  const std::size_t limit = std::min(string_a.size(), string_b.size());
  while (common < limit && string_a[common] == string_b[common]) ++common;
  // Never end inside a character.
  while (common > 0 && common < string_a.size() && (static_cast<unsigned char>(string_a[common]) & 0xC0) == 0x80) {
    --common;
  }
  std::string_view prefix = string_a.substr(0, common);
  if (sep_chars && !sep_chars->empty()) {
    // "a/b/c" and "a/b/d" share "a/b/", which is cut to "a/b". Equal strings lose their last part
    // as well: "a/b" with itself gives "a".
    std::size_t last = prefix.find_last_of(*sep_chars);
    prefix = last == std::string_view::npos ? std::string_view() : prefix.substr(0, last);
  }
  if (prefix.empty() || char_count(prefix) < min_length) return std::nullopt;
  return std::string(prefix);
}

std::string minify_lines_of_text(std::string_view raw_text, std::size_t min_length,
                                 std::optional<std::string_view> sep_chars) {
  // Splits at "\n" alone, unlike `split_lines`, and keeps a trailing empty line, so there is
  // always at least one line.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = raw_text.find('\n', pos);
    lines.push_back(raw_text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  std::vector<std::string_view> reversed(lines.rbegin(), lines.rend());
  std::vector<std::string> processed;
  processed.reserve(reversed.size());
  for (std::size_t j = 0; j < reversed.size(); ++j) {
    std::string out(reversed[j]);
    for (std::size_t i = 0; i < j; ++i) {
      // The first partner that qualifies wins, not the one with the longest prefix. Comparison
      // uses the original lines, not the shortened ones, so expanding a marker needs its partner
      // restored first; partners have lower indices, so restoring in index order works.
      std::optional<std::string> prefix = find_matching_prefix(reversed[j], reversed[i], min_length, sep_chars);
      if (!prefix) continue;
      // The marker counts characters while the cut counts bytes. With a minimum of 3, "abcX\nabcY"
      // reverses to "abcY", "abcX"; the second becomes "{0.3}X", and the result is "{0.3}X\n
      // abcY".
      out = fmt::format("{{{}.{}}}", i, char_count(*prefix)) + std::string(reversed[j].substr(prefix->size()));
      break;
    }
    processed.push_back(std::move(out));
  }
  std::string result;
  for (std::size_t k = processed.size(); k-- > 0;) {
    result += processed[k];
    if (k > 0) result += "\n ";
  }
  return result;
}

std::optional<std::string> find_best_match(std::string_view target, const std::vector<std::string>& words) {
  const std::string folded_target = casefold(target);
  const std::u32string target_points = code_points(target);
  const std::string* best = nullptr;
  std::size_t best_score = 0;
  for (const std::string& word : words) {
    if (casefold(word) != folded_target) continue;
    const std::u32string points = code_points(word);
    std::size_t score = 0;
    for (std::size_t i = 0; i < std::min(points.size(), target_points.size()); ++i) {
      if (points[i] == target_points[i]) ++score;
    }
    // For the target "Path", "PATH" scores 1 and "path" scores 3, so "path" wins. An empty target
    // finds nothing, even among empty words, because a score of 0 never beats the initial 0.
    if (score > best_score) {
      best = &word;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace quarn
