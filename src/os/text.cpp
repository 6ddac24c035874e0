/*
 * Byte-level text routines that do not consult the locale. is_valid_utf8 repeats utf8_step over
 * the text, and hex_digit_value serves bytes_from_hex directly and both percent decoders through
 * escaped_byte. Malformed input shows in the return value: an invalid step, -1 or nullopt.
 */
#include "os/text.h"

namespace quarn::os {

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return {1, true, c};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could begin only overlong forms and 80 to BF are continuation bytes, so they fall
  // through to the last branch as one bad byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false, 0};
  }
  for (std::size_t j = 1; j <= need; ++j) {
    if (pos + j >= s.size()) return {j, false, 0};
    const auto d = static_cast<unsigned char>(s[pos + j]);
    // The narrowed range applies to the second byte alone; later bytes may be anything from 80 to
    // BF.
    const unsigned char low = j == 1 ? lo : 0x80;
    const unsigned char high = j == 1 ? hi : 0xBF;
    // The offending byte is not counted, so the next step starts on it: for E2 41 the length is 1
    // and the 41 is then read as "A".
    if (d < low || d > high) return {j, false, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  return {need + 1, true, cp};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view strip(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, since a character to keep was found above. The result is a view
  // into the caller's text and lives no longer than that.
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<unsigned char>> bytes_from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return bytes;
}

namespace {

// The byte that the "%" at `pos` and the two digits after it write; none when they are not two
// hexadecimal digits.
std::optional<char> escaped_byte(std::string_view text, std::size_t pos) {
  // The second digit sits at pos + 2, so that index must exist: "%4" at the end of the text gives
  // none.
  if (pos + 2 >= text.size()) return std::nullopt;
  const int high = hex_digit_value(text[pos + 1]);
  const int low = hex_digit_value(text[pos + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

}  // namespace

std::string percent_decode(std::string_view text, PercentPlus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == PercentPlus::blank) {
      out += ' ';
    } else if (const std::optional<char> byte = c == '%' ? escaped_byte(text, i) : std::nullopt) {
      out += *byte;
      // Skips the two digits, and the loop's own step passes the "%". Decoded bytes are not read
      // again, so "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> percent_decode_exact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::optional<char> byte = escaped_byte(text, i);
    if (!byte) return std::nullopt;
    // The byte is not checked further: "%00" puts a NUL into the result, and "%FF" makes it
    // ill-formed UTF-8.
    out += *byte;
    i += 2;
  }
  return out;
}

}  // namespace quarn::os
