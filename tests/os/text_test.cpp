// The port's byte-string helpers, which the foundation's text utilities and the callers of every
// layer share: UTF-8 validity, trimming, hexadecimal both ways, percent-decoding, ASCII case.
#include "os/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::os {
namespace {

TEST(PortText, Utf8ValidityAndTrimming) {
  for (const std::string valid : {"", "plain", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"}) {
    EXPECT_TRUE(is_valid_utf8(valid)) << valid;
  }
  // Overlong forms, surrogates, values past U+10FFFF, cut sequences, stray continuation bytes.
  for (const std::string invalid : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80x"}) {
    EXPECT_FALSE(is_valid_utf8(invalid)) << ::testing::PrintToString(invalid);
  }
  EXPECT_EQ(utf8_step("\xC3\xA9", 0).code_point, U'\u00E9');
  EXPECT_EQ(strip(" \t a b \r\n"), "a b");
  EXPECT_EQ(strip(" \t\n"), "");
  EXPECT_EQ(strip("xxaxx", "x"), "a");
}

TEST(PortText, HexadecimalBothWays) {
  const std::vector<unsigned char> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(bytes_from_hex("000fa5ff"), bytes);
  EXPECT_EQ(bytes_from_hex("000FA5FF"), bytes);
  EXPECT_EQ(bytes_from_hex(""), std::vector<unsigned char>{});
  // Only whole pairs of digits: no signs, blanks or prefixes, which a number parser would take.
  for (const std::string bad : {"0", "abc", "0g", " 1", "+1", "-1", "0x", "zz"}) {
    EXPECT_EQ(bytes_from_hex(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('b'), 11);
  EXPECT_EQ(hex_digit_value('B'), 11);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

TEST(PortText, PercentDecoding) {
  struct Case {
    std::string text;
    std::string kept;       // "+" stays
    std::string blank;      // "+" is a blank
    std::optional<std::string> exact;
  };
  const std::vector<Case> cases = {
      {"a%40b", "a@b", "a@b", "a@b"},
      {"a+b%2Bc", "a+b+c", "a b+c", "a+b+c"},
      {"%e9t%C3%A9", "\xE9t\xC3\xA9", "\xE9t\xC3\xA9", "\xE9t\xC3\xA9"},
      {"100%", "100%", "100%", std::nullopt},
      {"%4", "%4", "%4", std::nullopt},
      {"%zz", "%zz", "%zz", std::nullopt},
      {"%-1", "%-1", "%-1", std::nullopt},
      {"%%41", "%A", "%A", std::nullopt},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.kept);
    EXPECT_EQ(percent_decode(c.text, PercentPlus::blank), c.blank);
    EXPECT_EQ(percent_decode_exact(c.text), c.exact);
  }
}

TEST(PortText, AsciiCaseLeavesEveryOtherByteAsItIs) {
  EXPECT_EQ(ascii_lower("Content-Type: TEXT/Plain"), "content-type: text/plain");
  EXPECT_EQ(ascii_upper("get info"), "GET INFO");
  // Bytes past ASCII (here the UTF-8 of "É" and a Latin-1 "Ä") are never changed, whatever the locale.
  EXPECT_EQ(ascii_lower("\xC3\x89\xC4"), "\xC3\x89\xC4");
  EXPECT_EQ(ascii_upper("\xC3\xA9\xE4"), "\xC3\xA9\xE4");
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('@') == '@' && ascii_upper('z') == 'Z' && ascii_upper('[') == '[');
  EXPECT_TRUE(equal_ignoring_ascii_case("Proxy-Authenticate", "proxy-AUTHENTICATE"));
  EXPECT_FALSE(equal_ignoring_ascii_case("Location", "Locations"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9")) << "only ASCII letters meet their other case";
}

}  // namespace
}  // namespace quarn::os
