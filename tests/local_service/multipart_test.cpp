// The loopback service's reading of multipart upload bodies.
#include "local_service/multipart.h"

#include <gtest/gtest.h>

#include "support/local_service_client.h"

namespace quarn::local_service {
namespace {

TEST(MultipartTest, ReadsTheClientFramingByteForByte) {
  static const char kContent[] = "bin\0ary\r\n--not-a-boundary\r\n";
  std::string content(kContent, sizeof kContent - 1);
  std::string body = test_support::multipart_upload_body("b-1", {{"name", "a.txt"}}, content, "application/pdf");
  auto result = parse_multipart("multipart/form-data; boundary=b-1", body);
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

}  // namespace
}  // namespace quarn::local_service
