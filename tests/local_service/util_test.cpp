// Encodings and digests of the loopback service.
#include "local_service/util.h"

#include <gtest/gtest.h>

namespace quarn::local_service {
namespace {

TEST(LocalServiceUtilTest, DigestsAndEncodingsRoundTrip) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  for (std::string text : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                           std::string("\xff\xfe\x00z", 4)}) {
    EXPECT_EQ(base64url_decode(base64url_encode(text)), text);
  }
  EXPECT_EQ(base64_encode("ab?"), "YWI/");
  EXPECT_EQ(base64url_encode("ab?"), "YWI_");
  EXPECT_FALSE(base64url_decode("a*b").has_value());
  for (std::string text : {std::string(""), std::string("a"), std::string("ab"), std::string("\xfb\xff", 2)}) {
    EXPECT_EQ(base64_decode(base64_encode(text)), text);
  }
}

TEST(LocalServiceUtilTest, Base64DecodingIsStrict) {
  struct Case {
    std::string_view text;
    bool url;  // the URL form (else the standard one)
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"YWI/", false, "ab?"},
      {"YWI_", true, "ab?"},
      {"+/8=", false, std::string("\xfb\xff", 2)},
      {"-_8", true, std::string("\xfb\xff", 2)},
      {"YWI_", false, std::nullopt},      // the URL alphabet in the standard form
      {"YWI/", true, std::nullopt},       // and the other way round
      {"YQ==", false, "a"},
      {"YQ", false, std::nullopt},        // padding is required in the standard form
      {"YQ==", true, std::nullopt},       // and refused in the URL form
      {"YR==", false, std::nullopt},      // stray bits after the last byte
      {"YQ==YQ==", false, std::nullopt},  // nothing after the padding
      {" YQ==", false, std::nullopt},
      {"Y", true, std::nullopt},          // no byte fits in six bits
      {"", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url ? base64url_decode(c.text) : base64_decode(c.text), c.decoded) << c.text << (c.url ? " (url)" : "");
  }

  std::string big(100000, 'x');
  EXPECT_EQ(gunzip(gzip(big)), big);
  EXPECT_FALSE(gunzip("not gzip").has_value());
  EXPECT_FALSE(gunzip(gzip(big).substr(0, 30)).has_value()) << "a cut stream is no stream";

  EXPECT_EQ(gunzip(gzip(big), big.size()), big) << "exactly the cap";
  EXPECT_THROW(gunzip(gzip(big), big.size() - 1), std::length_error);
  EXPECT_THROW(gunzip(gzip(std::string(64u << 20, '\0')), 1 << 20), std::length_error) << "a bomb stops at the cap";

  Sha1 digest;
  for (char c : std::string("abc")) digest.update(std::string_view(&c, 1));
  EXPECT_EQ(digest.finish_hex(), sha1_hex("abc"));
  EXPECT_EQ(digest.finish_hex(), sha1_hex("")) << "it starts again";
}

TEST(LocalServiceUtilTest, QueriesAndTimes) {
  auto params = parse_query("a=1&b=x%20y+z&c&d=%E2%82%AC");
  EXPECT_EQ(query_value(params, "b"), "x y z");
  EXPECT_EQ(query_value(params, "c"), "");
  EXPECT_EQ(query_value(params, "d"), "\xe2\x82\xac");
  EXPECT_FALSE(query_value(params, "e").has_value());
  EXPECT_EQ(parse_query(build_query({{"k", "a&b=c"}}))[0].second, "a&b=c");

  auto t = parse_iso8601("2024-03-05T14:07:09-08:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(iso8601_utc(*t), "2024-03-05T22:07:09+00:00");
  EXPECT_EQ(iso8601_utc(*parse_iso8601("2024-03-05T14:07:09.123Z")), "2024-03-05T14:07:09+00:00");
  EXPECT_FALSE(parse_iso8601("non-formatted-time-string").has_value());
  EXPECT_EQ(html_escape("<b class=\"x\">Tom & Jerry's</b>"),
            "&lt;b class=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;");
  EXPECT_EQ(random_token(40).size(), 40u);
  EXPECT_NE(random_token(16), random_token(16));
}

}  // namespace
}  // namespace quarn::local_service
