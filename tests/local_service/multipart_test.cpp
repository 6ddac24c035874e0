// The loopback service's reading of multipart upload bodies, whole or in pieces as they arrive.
#include "local_service/multipart.h"

#include <gtest/gtest.h>

#include "support/local_service_client.h"

namespace quarn::local_service {
namespace {

TEST(MultipartTest, ReadsTheClientFramingByteForByte) {
  static const char kContent[] = "bin\0ary\r\n--not-a-boundary\r\n";
  // The length is given outright because the content holds a NUL, at which a string built from the
  // bare pointer would end. The minus one drops the literal's own terminator.
  std::string content(kContent, sizeof kContent - 1);
  std::string body = test_support::multipart_upload_body("b-1", {{"name", "a.txt"}}, content, "application/pdf");
  auto result = parse_multipart("multipart/form-data; boundary=b-1", body);
  // These two assertions stop the test, since the indexing below needs exactly two parts to be
  // there.
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.parts.size(), 2u);
  EXPECT_EQ(result.parts[0].name, "metadata");
  EXPECT_FALSE(result.parts[0].filename.has_value());
  EXPECT_EQ(result.parts[0].content_type, "application/json");
  EXPECT_EQ(result.parts[0].data, R"({"name":"a.txt"})");
  EXPECT_EQ(result.parts[1].name, "file");
  EXPECT_EQ(result.parts[1].filename, "unused");
  EXPECT_EQ(result.parts[1].content_type, "application/pdf");
  EXPECT_EQ(result.parts[1].data, content);

  // The media type matches in any letter case, and quotes around the boundary are not part of it:
  // the same body reads without error.
  auto quoted = parse_multipart("Multipart/Form-Data; boundary=\"b-1\"", body);
  EXPECT_EQ(quoted.error, "");
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=b-1", "").error.empty(), false);
}

TEST(MultipartTest, RefusesBrokenBodies) {
  std::string body = test_support::multipart_upload_body("zz", {{"name", "a"}}, "abc");
  struct Case {
    std::string content_type;
    std::string body;
  };
  // All but the last case use the same well-formed body or a small change to it, so the refusal
  // comes from the one thing that differs. The last body ends after a part's header line, before
  // the blank line that would start its data.
  std::vector<Case> cases = {
      {"application/json", body},                                  // not multipart
      {"multipart/form-data", body},                               // no boundary
      {"multipart/form-data; boundary=other", body},               // a different boundary
      {"multipart/form-data; boundary=zz", body.substr(0, body.size() - 4)},  // no closing boundary
      {"multipart/form-data; boundary=zz", body + "trailing"},     // data after the end
      {"multipart/form-data; boundary=zz", "--zz\r\nContent-Disposition: form-data; name=\"x\"\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_multipart(c.content_type, c.body).error.empty()) << c.content_type << " / " << c.body;
  }
}

TEST(MultipartTest, ReadsTheSameInAnyPiecesAndSendsPartsToTheirSinks) {
  // A content with what looks like boundaries and line breaks, and ends in a delimiter's start.
  std::string content;
  // The digits run from 2 to 6, so the real delimiter never occurs in the content. A near miss is
  // followed by a lone "\r" or by "\r\n-", and then by the next "\r\n--b-": the reader must give
  // up a half match and start a new one at once, without losing bytes.
  for (int i = 0; i < 3000; ++i) {
    content += "\r\n--b-";
    content += static_cast<char>('2' + i % 5);  // the delimiter is "\r\n--b-1"
    content += i % 7 ? "\r" : "\r\n-";
  }
  content += "\r\n--b-";
  const std::string body = test_support::multipart_upload_body("b-1", {{"name", "a.txt"}}, content);
  // Pieces of one byte split each delimiter at every place, 7 is the delimiter's own length, and
  // the last size feeds the whole body in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                            body.size()}) {
    std::string streamed;
    // The function is asked for each part: an empty sink leaves the data in the result, as for the
    // metadata, and a real one takes the bytes as they come. The sink holds a reference to
    // streamed, which is therefore declared before the reader.
    MultipartReader reader("multipart/form-data; boundary=b-1", [&](const MultipartPart& part) -> MultipartReader::DataSink {
      if (part.name != "file") return {};
      return [&](std::string_view bytes) { streamed.append(bytes); };
    });
    for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(std::string_view(body).substr(at, piece));
    reader.finish();
    const auto& result = reader.result();
    ASSERT_EQ(result.error, "") << "pieces of " << piece;
    ASSERT_EQ(result.parts.size(), 2u);
    EXPECT_EQ(result.parts[0].data, R"({"name":"a.txt"})");
    EXPECT_TRUE(result.parts[1].data.empty()) << "the sink's part is not kept as well";
    // Comparing inside EXPECT_TRUE makes a failure name the piece size instead of printing some 25
    // KB of content twice.
    EXPECT_TRUE(streamed == content) << "pieces of " << piece;
  }
}

TEST(MultipartTest, AKeptPartIsLimitedAndABodyThatStopsEarlyIsBroken) {
  const std::string body = test_support::multipart_upload_body("zz", {{"name", std::string(5000, 'n')}}, "abc");
  // No sink is chosen here, so the metadata is kept in memory, and its JSON of over 5000 bytes
  // passes the limit of 1000.
  MultipartReader limited("multipart/form-data; boundary=zz", {}, 1000);
  limited.feed(body);
  limited.finish();
  EXPECT_NE(limited.result().error.find("too large"), std::string::npos) << limited.result().error;

  // The small cuts all fall before the end of the metadata, which alone is over 5000 bytes. The
  // last cut lacks a single byte, and finish must still report an error.
  for (std::size_t cut : {std::size_t{3}, std::size_t{6}, std::size_t{40}, std::size_t{120}, body.size() - 1}) {
    MultipartReader reader("multipart/form-data; boundary=zz");
    reader.feed(std::string_view(body).substr(0, cut));
    reader.finish();
    EXPECT_FALSE(reader.result().error.empty()) << "cut after " << cut;
  }
}

}  // namespace
}  // namespace quarn::local_service
