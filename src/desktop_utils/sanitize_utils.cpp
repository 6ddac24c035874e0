/*
 * Masks secrets in URLs, JSON values, string maps and free text, and returns a cleaned copy while
 * the input stays as it was. The dictionary functions choose by key: a sensitive key has its value
 * masked, a URL key has its text passed to the URL masking, and other values are kept or searched
 * deeper. Free text has no structure to follow, so it is scanned for key names and bearer prefixes
 * instead. All these paths end in the same token mask, and the key sets are built once and shared
 * unless a caller adds keys.
 */
#include "desktop_utils/sanitize_utils.h"

#include <algorithm>
#include <optional>
#include <set>

#include "desktop_utils/string_utils.h"
#include "os/text.h"

namespace quarn {

namespace {

constexpr std::size_t MAX_PLAIN_PATH_SEGMENT_LENGTH = 20;

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "añb" is four bytes but three
// characters.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `count` characters of UTF-8 text.
std::string_view last_chars(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  // A character is counted when its lead byte is reached, so the cut never splits a valid
  // sequence: the last 2 of "añb" start at byte 1, giving "ñb". Text shorter than `count` comes
  // back whole.
  while (pos > 0 && count > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) --count;
  }
  return text.substr(pos);
}

// Both the stored keys and the looked-up ones must pass through here, or matching would depend on
// letter case.
std::string lower_key(std::string_view key) { return casefold(key); }

// The lower-cased key sets: sensitive (plus the additional keys) and URL keys.
struct KeySets {
  std::set<std::string> sensitive;
  std::set<std::string> urls;

  explicit KeySets(const std::vector<std::string>& additional) {
    for (std::string_view key : SENSITIVE_KEYS) sensitive.insert(lower_key(key));
    for (const std::string& key : additional) sensitive.insert(lower_key(key));
    for (std::string_view key : URL_KEYS) urls.insert(lower_key(key));
  }
};

// The key sets with these additional keys: the shared ones when there are none (the common case,
// asked for every telemetry record), else made in `own`.
const KeySets& key_sets_with(const std::vector<std::string>& additional, std::optional<KeySets>& own) {
  static const KeySets shared({});
  if (additional.empty()) return shared;
  // The result refers into `own`, so the caller must keep that optional alive as long as it uses
  // the sets.
  return own.emplace(additional);
}

// Percent-decoding of a query component ("+" is a blank).
std::string url_decode(std::string_view text) { return os::percent_decode(text, os::PercentPlus::blank); }

// Masks the values of the given keys among the key=value pairs of the query and the fragment.
// Returns whether anything was masked.
bool mask_parameters(std::string& url, const std::set<std::string>& keys) {
  std::vector<std::string> secrets;
  std::string out;
  out.reserve(url.size());
  std::size_t query = url.find_first_of("?#");
  // `url` is untouched on both false returns; the rebuilt text replaces it only at the end.
  if (query == std::string::npos) return false;
  out.append(url, 0, query + 1);
  std::size_t pos = query + 1;
  // `pos` may equal the size, as after a trailing "&": the last pair is then empty and the loop
  // breaks below.
  while (pos <= url.size()) {
    std::size_t end = url.find_first_of("&#", pos);
    if (end == std::string::npos) end = url.size();
    std::string_view pair(url.data() + pos, end - pos);
    std::size_t eq = pair.find('=');
    // The name is decoded before the lookup, so "%63ode=x" is recognised as "code"; the output
    // keeps the name as it was written.
    if (eq != std::string_view::npos && keys.count(lower_key(url_decode(pair.substr(0, eq)))) > 0) {
      std::string_view raw_value = pair.substr(eq + 1);
      std::string value = url_decode(raw_value);
      out.append(pair.substr(0, eq + 1));
      // The mask is made from the decoded value, so the characters it shows are real ones and not
      // pieces of a percent escape.
      out.append(sanitized_token_or_code(value));
      if (!raw_value.empty()) {
        secrets.emplace_back(raw_value);
        // Elsewhere in the URL the secret may stand encoded or plain, so both forms are searched
        // for when they differ.
        if (value != raw_value) secrets.push_back(value);
      }
    } else {
      out.append(pair);
    }
    if (end == url.size()) break;
    out.push_back(url[end]);
    pos = end + 1;
  }
  if (secrets.empty()) return false;
  // The same secret elsewhere in the URL (inside a nested address, say) is masked too; values too
  // short to be secrets are left, as replacing them would garble the URL.
  for (const std::string& secret : secrets) {
    if (char_count(secret) < 4) continue;
    const std::string masked = sanitized_token_or_code(secret);
    // The search resumes after the inserted mask, so the mask's own text is not matched again and
    // the loop ends.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + masked.size())) {
      out.replace(at, secret.size(), masked);
    }
  }
  url = std::move(out);
  return true;
}

const std::set<std::string>& url_secret_keys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k = KeySets({}).sensitive;
    // "code" and "state" are added for URL parameters alone; the dictionary functions use the key
    // sets without this addition.
    k.insert("code");
    k.insert("state");
    return k;
  }();
  return keys;
}

// Used for whatever lies below a sensitive key: the structure and inner key names survive, while
// each leaf except null is masked. Numbers and booleans become masked strings, so the JSON type of
// a leaf can change.
nlohmann::json mask_everything(const nlohmann::json& value) {
  if (value.is_string()) return sanitized_token_or_code(value.get<std::string>());
  if (value.is_null()) return value;
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, inner] : value.items()) out[key] = mask_everything(inner);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& inner : value) out.push_back(mask_everything(inner));
    return out;
  }
  return sanitized_token_or_code(value.dump());
}

nlohmann::json sanitize_value(const nlohmann::json& value, const KeySets& keys) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, inner] : value.items()) {
      const std::string lowered = lower_key(key);
      // Sensitive is tested first, so a key in both sets is masked completely instead of being
      // treated as a URL.
      if (keys.sensitive.count(lowered) > 0) {
        out[key] = mask_everything(inner);
      } else if (keys.urls.count(lowered) > 0 && inner.is_string()) {
        out[key] = sanitized_generic_url(inner.get<std::string>());
      } else {
        out[key] = sanitize_value(inner, keys);
      }
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& inner : value) out.push_back(sanitize_value(inner, keys));
    return out;
  }
  return value;
}

}  // namespace

std::string sanitized_token_or_code(std::string_view tokencode) {
  if (tokencode.empty()) return {};
  // Showing the end of a short token would give away too much of it, so just the dashes remain.
  // Empty input stays empty, which keeps "no value" distinguishable from "hidden value".
  if (char_count(tokencode) < MIN_LENGTH_TO_SHOW_TOKEN_END) return "---";
  return "---" + std::string(last_chars(tokencode, 4));
}

std::string sanitized_url(std::string_view url) {
  std::string out(url);
  // The returned flag is not needed here: with nothing to mask, `out` is still the plain copy.
  mask_parameters(out, url_secret_keys());
  return out;
}

std::string sanitized_generic_url(std::string_view url) {
  std::string text(url);
  // Parameters go first because masking changes lengths; the path offsets below are taken from the
  // masked text.
  bool changed = mask_parameters(text, url_secret_keys());

  // The path: after "scheme://authority" (or from the start), up to the query or the fragment.
  std::size_t path_start = 0;
  if (std::size_t scheme_end = text.find("://"); scheme_end != std::string::npos) {
    path_start = text.find('/', scheme_end + 3);
    if (path_start == std::string::npos) path_start = text.size();
  }
  std::size_t path_end = text.find_first_of("?#", path_start);
  if (path_end == std::string::npos) path_end = text.size();

  std::string out = text.substr(0, path_start);
  std::size_t pos = path_start;
  while (pos < path_end) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos || slash > path_end) slash = path_end;
    std::string_view segment(text.data() + pos, slash - pos);
    // A segment of 20 characters is kept and one of 21 is masked, as long segments may be
    // identifiers or tokens.
    if (char_count(segment) > MAX_PLAIN_PATH_SEGMENT_LENGTH) {
      out += sanitized_token_or_code(segment);
      changed = true;
    } else {
      out += segment;
    }
    if (slash < path_end) out.push_back('/');
    // For the last segment `slash` equals `path_end`, so this steps past the end and stops the
    // loop. A trailing slash has already been copied by then.
    pos = slash + 1;
  }
  out.append(text, path_end, std::string::npos);
  return changed ? out : std::string(url);
}

nlohmann::json sanitized_dictionary(const nlohmann::json& dictionary,
                                    const std::vector<std::string>& additional_dangerous_keys) {
  // Declared here so that key sets built for this call outlive the walk that refers to them.
  std::optional<KeySets> own;
  return sanitize_value(dictionary, key_sets_with(additional_dangerous_keys, own));
}

std::map<std::string, std::string> sanitized_dictionary(const std::map<std::string, std::string>& dictionary,
                                                        const std::vector<std::string>& additional_dangerous_keys) {
  std::optional<KeySets> own;
  const KeySets& keys = key_sets_with(additional_dangerous_keys, own);
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : dictionary) {
    const std::string lowered = lower_key(key);
    if (keys.sensitive.count(lowered) > 0) {
      out[key] = sanitized_token_or_code(value);
    } else if (keys.urls.count(lowered) > 0) {
      out[key] = sanitized_generic_url(value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

namespace {

bool is_key_char(char c) {
  // "_" and "-" belong to a word, so a key is not found inside a longer name joined by them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The end of the value that starts at `pos`: the closing quote of a quoted value, else the first
// blank, separator or bracket.
std::size_t value_end(std::string_view text, std::size_t pos, char quote) {
  if (quote != 0) {
    std::size_t end = text.find(quote, pos);
    // An unclosed quote makes the value run to the end of the text, masking more rather than less.
    return end == std::string_view::npos ? text.size() : end;
  }
  std::size_t end = pos;
  while (end < text.size() && !is_blank(text[end]) && std::string_view("&,;}])\"'\n\r").find(text[end]) ==
                                                        std::string_view::npos) {
    ++end;
  }
  return end;
}

}  // namespace

std::string sanitized_text(std::string_view text) {
  static const std::string kBearer = "bearer ";
  // Offsets found in `folded` are used on `text`, so both must have the same length; the lowering
  // must therefore work byte by byte.
  const std::string folded = ascii_lower(text);
  std::vector<std::string> keys;
  for (std::string_view key : SENSITIVE_KEYS) keys.push_back(ascii_lower(key));
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A key at a word boundary, then the separator, then the value.
    std::size_t value_start = std::string_view::npos;
    char quote = 0;
    // A match may begin only where a word begins: "key" is not matched inside "mykey=1".
    if (pos == 0 || !is_key_char(text[pos - 1])) {
      if (folded.compare(pos, kBearer.size(), kBearer) == 0) {
        value_start = pos + kBearer.size();
      } else {
        for (const std::string& key : keys) {
          if (folded.compare(pos, key.size(), key) != 0) continue;
          std::size_t at = pos + key.size();
          // The key is just the start of a longer word here, but another key in the list may still
          // fit, so the search continues.
          if (at < text.size() && is_key_char(text[at])) continue;
          // Accepts the closing quote of a quoted key. If "key" were listed, `"key": "abc"` would
          // match at 1, pass the quote at 4 and the colon at 5, and find the value from 8 to 11.
          if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
          while (at < text.size() && is_blank(text[at])) ++at;
          if (at >= text.size() || (text[at] != '=' && text[at] != ':')) continue;
          ++at;
          while (at < text.size() && is_blank(text[at])) ++at;
          if (at < text.size() && (text[at] == '"' || text[at] == '\'')) quote = text[at++];
          // In "key: Bearer abc" the prefix is stepped over; otherwise the value would end at the
          // blank and the mask would cover "Bearer" but leave "abc" readable.
          if (folded.compare(at, kBearer.size(), kBearer) == 0) at += kBearer.size();
          value_start = at;
          break;
        }
      }
    }
    if (value_start == std::string_view::npos || value_start >= text.size()) {
      ++pos;
      continue;
    }
    std::size_t end = value_end(text, value_start, quote);
    // An empty value has nothing to mask; moving on by one character keeps the scan advancing.
    if (end == value_start) {
      ++pos;
      continue;
    }
    // `copied` marks how much of the input is already in `out`, so this adds the untouched text
    // along with the key, separator and opening quote.
    out.append(text.substr(copied, value_start - copied));
    out.append(sanitized_token_or_code(text.substr(value_start, end - value_start)));
    copied = end;
    // Scanning goes on at the closing quote or delimiter, so the masked value is not searched for
    // keys.
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quarn
