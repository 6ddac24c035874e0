#include "desktop_utils/string_utils.h"

#include <gtest/gtest.h>

#include "os/charset.h"

namespace quarn {
namespace {

TEST(TextAndBytes, Latin1IsDetectedAndConverted) {
  // "Résumé de la réunion" and "Crème brûlée à la française" in ISO-8859-1: not valid UTF-8.
  const std::string latin1 = "R\xe9sum\xe9 de la r\xe9union";
  const std::string latin1_long = "Cr\xe8me br\xfbl\xe9\x65 \xe0 la fran\xe7\x61ise";
  ASSERT_FALSE(is_valid_utf8(latin1));
  ASSERT_TRUE(os::detect_charset(latin1));
  EXPECT_EQ(ensure_unicode_string(latin1), "Résumé de la réunion");
  EXPECT_EQ(ensure_unicode_string(latin1_long), "Crème brûlée à la française");
}

TEST(TextAndBytes, UnicodeStringsTable) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"déjà vu ✓ 𝄞", "déjà vu ✓ 𝄞"},              // UTF-8 stays as it is
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // a NUL byte is kept, not an end
      {"", ""},
      // Undecodable in every character set: each bad sequence becomes one U+FFFD, and the bytes
      // after it are kept.
      {"\x80\x81\x82", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensure_unicode_string(c.bytes), c.text);
  EXPECT_EQ(ensure_unicode_string(std::nullopt), "None");
  EXPECT_EQ(ensure_unicode_string(std::optional<std::string>()), "None");
  EXPECT_EQ(ensure_unicode_string(std::optional<std::string>("x")), "x");
  EXPECT_EQ(ensure_unicode_strings({"a", "b\xe9t\xe9 et d\xe9j\xe0"}).size(), 2u);
}

TEST(TextAndBytes, ReplacementDecodingKeepsEverythingAroundBadBytes) {
  // Overlong, surrogate, past U+10FFFF, truncated at the end, stray continuation.
  EXPECT_EQ(decode_utf8_with_replacement("a\xC0\xAF" "b"), "a\uFFFD\uFFFD" "b");
  EXPECT_EQ(decode_utf8_with_replacement("a\xED\xA0\x80z"), "a\uFFFD\uFFFD\uFFFDz");
  EXPECT_EQ(decode_utf8_with_replacement("\xF4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_with_replacement("ok\xE2\x82"), "ok\uFFFD");
  EXPECT_EQ(decode_utf8_with_replacement("\xE2\x82\xAC"), "€");
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xBF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_TRUE(is_valid_utf8(ensure_unicode_string(bad)));
  }
}

TEST(TextAndBytes, ConversionFailsWholeOrNotAtAll) {
  EXPECT_EQ(os::convert_to_utf8("caf\xe9", "ISO-8859-1"), "café");
  EXPECT_FALSE(os::convert_to_utf8("caf\xe9", "UTF-8"));            // invalid in the charset
  EXPECT_FALSE(os::convert_to_utf8("x", "NO-SUCH-CHARSET-AT-ALL"));  // unknown to iconv
  EXPECT_EQ(os::convert_to_utf8(std::string(100000, '\xe9'), "ISO-8859-1")->size(), 200000u);
  EXPECT_EQ(os::convert_to_utf8("", "ISO-8859-1"), "");
}

TEST(TextAndBytes, StripAndAsciiCase) {
  const struct {
    std::string_view text;
    std::string_view chars;
    std::string_view stripped;
  } cases[] = {
      {"  a b \t\r\n", kAsciiWhitespace, "a b"},
      {"\v\fa\f", kAsciiWhitespace, "a"},
      {" \t ", kAsciiWhitespace, ""},
      {"", kAsciiWhitespace, ""},
      {"\xc2\xa0" "a", kAsciiWhitespace, "\xc2\xa0" "a"},  // no-break space is not ASCII white space
      {std::string_view("\0 serial\0\0", 10), std::string_view(" \0", 2), "serial"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip(c.text, c.chars), c.stripped) << c.text;
  EXPECT_EQ(ascii_lower("HTTPS:\xc3\x89"), "https:\xc3\x89");  // only ASCII letters change
  EXPECT_TRUE(equal_ignoring_ascii_case("Photos", "pHOTOS"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(equal_ignoring_ascii_case("a", "ab"));
}

TEST(TextAndBytes, ComparisonsAndCasefold) {
  EXPECT_TRUE(compare_strings("été", "\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(compare_strings("a", "A"));
  EXPECT_EQ(casefold("ÉTÉ Straße ABC"), "été straße abc");
  EXPECT_EQ(casefold(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(casefold("AB\xff"), "ab\xff");  // bytes that are not UTF-8 are kept
  // Lowering is not folding: only unicode_case_fold makes "ſ" and "ß" compare as "s" and "ss".
  EXPECT_EQ(casefold("ſ"), "ſ");
  EXPECT_EQ(unicode_case_fold("Deck.GSLIDEſ"), "deck.gslides");
  EXPECT_EQ(unicode_case_fold("Straße"), "strasse");
  EXPECT_EQ(ensure_byte_string("é"), "é");
  EXPECT_EQ(ensure_byte_string_for_file_sys_path("/tmp/é"), "/tmp/é");
  EXPECT_EQ(ensure_unicode_string_for_file_sys_path("/tmp/été"), "/tmp/été");
  // Bytes that are not UTF-8 go through detection, like any other byte string.
  const std::string latin1_path = "/tmp/R\xe9sum\xe9 de la r\xe9union";
  EXPECT_EQ(ensure_unicode_string_for_file_sys_path(latin1_path), ensure_unicode_string(latin1_path));
  EXPECT_TRUE(is_valid_utf8(ensure_unicode_string_for_file_sys_path(latin1_path)));
}

TEST(Formatting, Table) {
  EXPECT_EQ(camel_case_to_underscores("handleMenuItemClick"), "handle_menu_item_click");
  EXPECT_EQ(camel_case_to_underscores("HTTPResponse"), "http_response");
  EXPECT_EQ(camel_case_to_underscores("getHTTPResponseCode2Value"), "get_http_response_code2_value");

  EXPECT_EQ(get_human_readable_size(1536), "1.5 KB");
  EXPECT_EQ(get_human_readable_size(100), "100.0 bytes");
  EXPECT_EQ(get_human_readable_size(1024.0 * 1024 * 1024 * 3), "3.0 GB");
  EXPECT_EQ(get_human_readable_size(1e30), "827180.6 YB");

  std::tm afternoon{};
  afternoon.tm_year = 2024 - 1900;
  afternoon.tm_mon = 0;
  afternoon.tm_mday = 7;
  afternoon.tm_hour = 15;
  afternoon.tm_min = 5;
  EXPECT_EQ(format_datetime(afternoon), "3:05PM, Jan 07");
  afternoon.tm_hour = 11;
  EXPECT_EQ(format_datetime(afternoon), "11:05AM, Jan 07");

  EXPECT_EQ(stringify_list(std::vector<int>{1, 2, 3}), "1,2,3");
  EXPECT_EQ(stringify_list(std::vector<std::string>{"a", "b"}, " | "), "a | b");

  EXPECT_TRUE(is_empty_or_whitespace(""));
  EXPECT_TRUE(is_empty_or_whitespace(" \t\n\u00a0\u3000"));
  EXPECT_FALSE(is_empty_or_whitespace(" x "));
  EXPECT_FALSE(is_empty_or_whitespace(std::optional<std::string>()));

  EXPECT_EQ(scrub_memory_addresses("<Obj at 0x7f3a2b1c> and 0XZ and 0x"), "<Obj at <memory address>> and 0XZ and 0x");
}

TEST(Formatting, WrapText) {
  EXPECT_EQ(wrap_text("the quick brown fox jumps", 10), "the quick\nbrown fox\njumps");
  EXPECT_EQ(wrap_text("a supercalifragilistic word", 8), "a\nsupercalifragilistic\nword");
  EXPECT_EQ(wrap_text("a supercalifragilistic word", 8, true), "a superc\nalifragi\nlistic\nword");
  EXPECT_EQ(wrap_text("first line\n\nthird   line  here", 10), "first line\n\nthird line\nhere");
  EXPECT_EQ(wrap_text("ééé ééé ééé", 7), "ééé ééé\nééé");  // characters, not bytes
}

TEST(Prefixes, FindMatchingPrefix) {
  EXPECT_EQ(find_matching_prefix("/home/ann/docs/a.txt", "/home/ann/docs/b.txt", 5), "/home/ann/docs");
  EXPECT_EQ(find_matching_prefix("/ab/x", "/ab/y", 5), std::nullopt);  // "/ab" is too short
  EXPECT_EQ(find_matching_prefix("same text", "same text", 3, std::nullopt), "same text");
  EXPECT_EQ(find_matching_prefix("abcdef", "abcxyz", 3, std::nullopt), "abc");
  EXPECT_EQ(find_matching_prefix("abcdef", "abcxyz", 3), std::nullopt);  // no separator in the prefix
  EXPECT_EQ(find_matching_prefix("x", "y", 0, std::nullopt), std::nullopt);
  EXPECT_EQ(find_matching_prefix("a.b:c", "a.b:d", 1, std::string_view(".:")), "a.b");
  // Never cut inside a character: "é" and "è" share their first byte only.
  EXPECT_EQ(find_matching_prefix("caf\xc3\xa9", "caf\xc3\xa8", 1, std::nullopt), "caf");
}

TEST(Prefixes, MinifyLinesOfText) {
  const std::string trace =
      "File /app/quarn/sync/engine.py line 10\n"
      "File /app/quarn/sync/queue.py line 20\n"
      "File /app/quarn/util/x.py line 30";
  // Reversed: [0] util line, [1] queue line, [2] engine line. Each later line takes the first
  // partner in that order: [0], with which both share "File /app/quarn" (15 characters).
  EXPECT_EQ(minify_lines_of_text(trace, 10, std::string_view("/")),
            "{0.15}/sync/engine.py line 10\n {0.15}/sync/queue.py line 20\n File /app/quarn/util/x.py line 30");
  // Without the util line, the engine line's first partner is the queue line (20 characters).
  EXPECT_EQ(minify_lines_of_text("File /app/quarn/sync/engine.py\nFile /app/quarn/sync/queue.py", 10, std::string_view("/")),
            "{0.20}/engine.py\n File /app/quarn/sync/queue.py");
  EXPECT_EQ(minify_lines_of_text("short\nlines", 10), "short\n lines");
  EXPECT_EQ(minify_lines_of_text("abcdefgh1\nabcdefgh2", 4), "{0.8}1\n abcdefgh2");
}

TEST(Prefixes, FindBestMatch) {
  EXPECT_EQ(find_best_match("Report.TXT", {"report.txt", "Report.txt"}), "Report.txt");
  EXPECT_EQ(find_best_match("ab", {"aB", "Ab"}), "aB");  // 1 against 1: the earliest
  EXPECT_EQ(find_best_match("ab", {"AB", "other"}), std::nullopt);  // no exactly matching character
  EXPECT_EQ(find_best_match("abc", {"abd", "xyz"}), std::nullopt);
  EXPECT_EQ(find_best_match("Été", {"ÉTÉ", "été"}), "été");
}

}  // namespace
}  // namespace quarn
