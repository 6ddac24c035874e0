/*
 * Feeds secrets to the sanitizers for single values, URLs, dictionaries and free text, and
 * compares the complete output. A long secret turns into "---" and its last four characters, and a
 * short one into "---" alone. Text around a secret is expected back unchanged, which the tables
 * check with rows that contain nothing secret.
 */
#include "desktop_utils/sanitize_utils.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

using nlohmann::json;

// The three samples end in different characters (WXYZ, AB12, CD34), so a masked result shows which
// of them it came from.
const std::string TOKEN = "abcdefghijklmnopqrstuWXYZ";  // 25 characters
const std::string CODE = "c0de0123456789abcdefAB12";
const std::string STATE = "st4te0123456789abcdefCD34";

TEST(Sanitizers, TokensAndCodes) {
  EXPECT_EQ(sanitized_token_or_code(TOKEN), "---WXYZ");
  // Empty stays empty and an absent value stays absent, so a caller can still tell both from a
  // masked secret.
  EXPECT_EQ(sanitized_token_or_code(""), "");
  EXPECT_EQ(sanitized_token_or_code(std::optional<std::string>()), std::nullopt);
  // A short secret shows none of its characters.
  EXPECT_EQ(sanitized_token_or_code("hunter2"), "---");
  // A number is masked through its decimal digits, leaving 6789.
  EXPECT_EQ(sanitized_token_or_code(1234567890123456789LL), "---6789");
  // The last four characters take nine bytes: two for each é and three for the €. Cutting at four
  // bytes would split an é and leave invalid UTF-8.
  EXPECT_EQ(sanitized_token_or_code("ééééééééééééééééé€"), "---ééé€");  // characters, not bytes
}

TEST(Sanitizers, UrlsTable) {
  struct Case {
    std::string url;
    std::string sanitized;
  };
  // Parameter order, separators and the spelling of the keys must survive, as in Access_Token,
  // where only the value changes.
  const std::vector<Case> sign_in = {
      // The sign-in redirect: state and code masked, other parameters kept.
      {"sync://oauth/callback?state=" + STATE + "&code=" + CODE + "&lang=en",
       "sync://oauth/callback?state=---CD34&code=---AB12&lang=en"},
      // Any sensitive key in the query or in the fragment, whatever its case.
      {"https://h/p?Access_Token=" + TOKEN + "&x=1#refresh_token=" + TOKEN, "https://h/p?Access_Token=---WXYZ&x=1#refresh_token=---WXYZ"},
      // The same secret again elsewhere in the URL.
      {"https://h/cb?code=" + CODE + "&next=/done/" + CODE, "https://h/cb?code=---AB12&next=/done/---AB12"},
      {"https://h/plain?x=1", "https://h/plain?x=1"},
      {"", ""},
  };
  for (const Case& c : sign_in) EXPECT_EQ(sanitized_url(c.url), c.sanitized) << c.url;

  // Masked to "---9876" as a path segment, while the 20-digit segment in the first row below is
  // kept. The table does not pin the length at which masking starts.
  const std::string long_segment = "0123456789abcdef0123456789ab9876";  // 32 characters
  const std::vector<Case> generic = {
      {"https://dl.example/files/12345678901234567890/x", "https://dl.example/files/12345678901234567890/x"},
      {"https://dl.example/files/" + long_segment + "/x", "https://dl.example/files/---9876/x"},
      {"https://dl.example/f?token=" + TOKEN, "https://dl.example/f?token=---WXYZ"},
      {"https://dl.example", "https://dl.example"},
      {"", ""},
  };
  for (const Case& c : generic) EXPECT_EQ(sanitized_generic_url(c.url), c.sanitized) << c.url;
}

TEST(Sanitizers, DictionaryTable) {
  // Mixes nested objects, lists and plain values. The key decides for most entries, so "visible"
  // and 3 stay as they are, whereas the two URL values lose only their secret part.
  const json input = {
      {"access_token", TOKEN},
      {"nested", {{"refresh_token", TOKEN}, {"keep", "visible"}}},
      {"list", json::array({{{"client_secret", TOKEN}}, {{"name", "n"}}, "plain"})},
      {"authorization", "Bearer " + TOKEN},  // header names in any case
      {"Set-Cookie", "sid=" + TOKEN},
      {"password", "hunter2"},
      {"assertion", {{"jwt", TOKEN}, {"parts", json::array({TOKEN, 42})}}},  // everything inside is masked
      {"url", "https://dl.example/files/0123456789abcdef0123456789ab9876"},
      {"download_url", "https://dl.example/a?access_token=" + TOKEN},
      {"my_secret", TOKEN},
      {"count", 3},
      {"none", nullptr},
  };
  // Header values lose their scheme or cookie name too: "Bearer " and "sid=" are gone. Under
  // "assertion" even the number 42 becomes the string "---", but null and 3 elsewhere keep their
  // JSON types.
  const json expected = {
      {"access_token", "---WXYZ"},
      {"nested", {{"refresh_token", "---WXYZ"}, {"keep", "visible"}}},
      {"list", json::array({{{"client_secret", "---WXYZ"}}, {{"name", "n"}}, "plain"})},
      {"authorization", "---WXYZ"},
      {"Set-Cookie", "---WXYZ"},
      {"password", "---"},
      {"assertion", {{"jwt", "---WXYZ"}, {"parts", json::array({"---WXYZ", "---"})}}},
      {"url", "https://dl.example/files/---9876"},
      {"download_url", "https://dl.example/a?access_token=---WXYZ"},
      {"my_secret", "---WXYZ"},
      {"count", 3},
      {"none", nullptr},
  };
  // The extra key is written in another case than the entry my_secret and must still match it.
  EXPECT_EQ(sanitized_dictionary(input, {"My_Secret"}), expected);
  // The input is a copy's source, never changed.
  EXPECT_EQ(input["access_token"], TOKEN);
  // No secret survives anywhere in the text form.
  EXPECT_EQ(sanitized_dictionary(input, {"my_secret"}).dump().find(TOKEN), std::string::npos);

  // A plain string map goes through its own overload and comes back as a map of the same type,
  // with header names matched in any case and "Accept" untouched.
  const std::map<std::string, std::string> headers = {{"Proxy-Authorization", "Basic " + TOKEN},
                                                      {"cookie", "a=" + TOKEN},
                                                      {"Accept", "*/*"}};
  EXPECT_EQ(sanitized_dictionary(headers),
            (std::map<std::string, std::string>{{"Proxy-Authorization", "---WXYZ"}, {"cookie", "---WXYZ"}, {"Accept", "*/*"}}));
}

TEST(Sanitizers, FreeTextTable) {
  // Only the value after a sensitive name is replaced; quotes, blanks and separators stay. A name
  // counts when it stands whole before a separator: "code:" is masked, but "code has expired" and
  // my_access_token_count=3 are not. In grant_type=refresh_token the name is itself a value and is
  // kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A server's answer quoted in an error message.
      {"unable to parse json: {\"access_token\": \"" + TOKEN + "\", \"expires_in\": 3600}",
       "unable to parse json: {\"access_token\": \"---WXYZ\", \"expires_in\": 3600}"},
      {"body refresh_token=" + TOKEN + "&grant_type=refresh_token", "body refresh_token=---WXYZ&grant_type=refresh_token"},
      {"Authorization: Bearer " + TOKEN + " refused", "Authorization: Bearer ---WXYZ refused"},
      {"sent bearer " + TOKEN, "sent bearer ---WXYZ"},
      {"ACCESS_TOKEN = '" + TOKEN + "'", "ACCESS_TOKEN = '---WXYZ'"},
      {"code:" + CODE + ", state kept", "code:---AB12, state kept"},
      // Nothing secret: exactly as given.
      {"The authorization code has expired", "The authorization code has expired"},
      {"my_access_token_count=3 tokens: none", "my_access_token_count=3 tokens: none"},
      {"", ""},
      {"password=", "password="},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sanitized_text(text), expected) << text;
    // Does not rely on the expected column, so a row whose expected text held the token by mistake
    // would fail here.
    EXPECT_EQ(sanitized_text(text).find(TOKEN), std::string::npos);
  }
}

}  // namespace
}  // namespace quarn
