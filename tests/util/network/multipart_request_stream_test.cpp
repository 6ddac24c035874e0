/*
 * Checks the multipart/form-data body byte for byte, along with the stream wrapper and the
 * content-type helpers used around it. The body is built from strings, files and streams, read
 * back in several chunk sizes and compared with a hand-written text, with reset_cursor between
 * passes. Small in-test streams record or fake their reads, which shows how much is asked of a
 * source and where reading stops.
 */
#include "util/network/multipart_request_stream.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "util/network/content_type.h"

namespace quarn {
namespace {

// Without a chunk size a single read must return the whole body. With one, an empty piece is taken
// as the end, so the size must be above 0.
std::string read_in_chunks(MultipartRequestStream& body, std::optional<std::size_t> chunk) {
  std::string out;
  if (!chunk) return body.read(std::nullopt);
  for (;;) {
    std::string piece = body.read(*chunk);
    if (piece.empty()) return out;
    out += piece;
  }
}

// The metadata field is passed last and expected first; the others keep their given order. A type
// given with the file is used as it is, an empty one is guessed from the name, and a separate
// display name replaces the file name in the header.
TEST(MultipartRequestStreamTest, FramesEveryKindOfFieldExactlyWithMetadataFirst) {
  test_support::TempDir dir;
  const auto path = dir.path() / "photo.JPG";
  {
    // The inner scope closes the stream, so the bytes are in the file before FileStream opens it.
    std::ofstream out(path, std::ios::binary);
    out << "JPEGDATA";
  }
  auto file = std::make_shared<FileStream>(path, O_RDONLY);
  MultipartRequestStream body({
      {"note", std::string("plain text")},
      {"file", MultipartFile{"photo.JPG", std::shared_ptr<ReadableStream>(file)}},
      {"extra", MultipartFile{"report.pdf", std::string("PDF"), "", "shown.pdf"}},
      {"typed", MultipartFile{"x.unknownext", std::string("X"), "application/x-custom", ""}},
      {"metadata", std::string(R"({"name":"photo.JPG"})")},
  });
  const std::string b = body.boundary();
  ASSERT_FALSE(b.empty());
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: text/plain\r\n\r\n" +
      R"({"name":"photo.JPG"})" + "\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\nContent-Type: text/plain\r\n\r\nplain text\r\n" +
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.JPG\"\r\nContent-Type: image/jpeg\r\n\r\n"
      "JPEGDATA\r\n" +
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"extra\"; filename=\"shown.pdf\"\r\nContent-Type: "
      "application/pdf\r\n\r\nPDF\r\n" +
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"typed\"; filename=\"x.unknownext\"\r\nContent-Type: "
      "application/x-custom\r\n\r\nX\r\n" +
      "--" + b + "--\r\n";
  // The length is announced in Content-Length ahead of the body, so it has to match the framed
  // bytes exactly, delimiters and line ends included.
  EXPECT_EQ(body.total_length(), expected.size());
  EXPECT_EQ(body.content_length_header(), std::make_pair(std::string("Content-Length"), std::to_string(expected.size())));
  EXPECT_EQ(body.content_type_header().second, "multipart/form-data; boundary=" + b);
  // Reads of 1 and 7 bytes stop in the middle of delimiters, headers and contents, so the position
  // has to survive across part borders.
  for (std::optional<std::size_t> chunk : {std::optional<std::size_t>(1), std::optional<std::size_t>(7),
                                           std::optional<std::size_t>(4096), std::optional<std::size_t>()}) {
    SCOPED_TRACE(chunk ? std::to_string(*chunk) : "all");
    EXPECT_EQ(read_in_chunks(body, chunk), expected);
    EXPECT_EQ(body.read(0), "");
    // Rewinds the file part as well; without it the next chunk size would start at the end and
    // read nothing.
    body.reset_cursor();
  }
}

TEST(MultipartRequestStreamTest, BoundariesDifferAndStreamsWithoutALengthAreRefused) {
  MultipartRequestStream a({{"f", std::string("1")}}), b({{"f", std::string("1")}});
  EXPECT_NE(a.boundary(), b.boundary());

  // Always claims to have filled the buffer and offers no length, so a body over it could not
  // state its size.
  struct Endless final : ReadableStream {
    std::optional<std::size_t> read(std::span<char> buffer) override { return buffer.size(); }
  };
  auto endless = std::make_shared<Endless>();
  EXPECT_THROW(MultipartRequestStream({{"f", MultipartFile{"f.bin", std::shared_ptr<ReadableStream>(endless)}}}),
               TypeError);
  MultipartFile sized{"f.bin", std::shared_ptr<ReadableStream>(endless)};
  // A length set by hand makes the same stream acceptable. As the source never ends, the sizes
  // below agree only if reading stops after these 10 bytes.
  sized.length = 10;
  MultipartRequestStream given({{"f", sized}});
  EXPECT_EQ(given.read(std::nullopt).size(), given.total_length());
}

// With blocks of 1024, the third request yields only 952 of the 3000 bytes, so the wrapper asks
// for the missing 72 and gets none. The last 1024 is the request that finds the end.
TEST(HttpFileWrapperTest, SmallReadsBecomeReadsOfTheForcedSize) {
  struct Recorder final : ReadableStream {
    std::vector<std::size_t> asked;
    std::size_t left = 3000;
    std::optional<std::size_t> read(std::span<char> buffer) override {
      asked.push_back(buffer.size());
      const std::size_t n = std::min(left, buffer.size());
      std::fill_n(buffer.data(), n, 'r');
      left -= n;
      return n;
    }
  };
  Recorder source;
  HttpFileWrapper wrapper(source, 1024);
  char small[100];
  std::size_t total = 0;
  while (auto n = wrapper.read(small)) {
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 3000u);
  EXPECT_EQ(source.asked, (std::vector<std::size_t>{1024, 1024, 1024, 72, 1024}));
  char large[2048];
  source.left = 5000;
  source.asked.clear();
  // A read larger than the forced size goes to the source as one request of 2048, not as two of
  // 1024.
  EXPECT_EQ(wrapper.read(large), 2048u);
  EXPECT_EQ(source.asked, std::vector<std::size_t>{2048});
}

// Only the last extension counts, in any letter case; a leading or trailing dot gives none, and
// the fallback type is used.
TEST(ContentTypeTest, GuessesByExtensionAndRecognisesJson) {
  const std::vector<std::pair<std::string, std::string>> guesses = {
      {"a.txt", "text/plain"},       {"A.PDF", "application/pdf"}, {"dir/x.tar.gz", "application/gzip"},
      {"noext", "application/octet-stream"}, {".hidden", "application/octet-stream"},
      {"weird.", "application/octet-stream"}, {"f.qqq", "application/octet-stream"}, {"p.JPeG", "image/jpeg"}};
  for (const auto& [name, type] : guesses) EXPECT_EQ(guess_content_type(name), type) << name;
  EXPECT_EQ(guess_content_type("f.qqq", "text/x-default"), "text/x-default");

  // Parameters, letter case and surrounding spaces are ignored, but the type itself must match in
  // full: application/jsonp is refused.
  for (const char* json : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON;charset=UTF-8",
                           " application/json "}) {
    EXPECT_TRUE(is_json_content_type(json)) << json;
  }
  for (const char* other : {"text/json", "application/jsonp", "application/json-patch+json", "", "text/html"}) {
    EXPECT_FALSE(is_json_content_type(other)) << other;
  }
}

}  // namespace
}  // namespace quarn
