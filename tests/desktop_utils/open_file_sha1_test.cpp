#include "desktop_utils/open_file_sha1.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

// The digest of an open file is that of its bytes from where the file stands, also across the
// blocks it is read in; the same as the digest of the file by its path from its start.
TEST(OpenFileSha1, IsTheDigestOfTheBytesFromTheFilesPosition) {
  test_support::TempDir dir;
  const std::vector<std::string> contents = {"", "a", std::string(65536, 'x'), std::string(65536 * 2 + 7, 'y') + "z"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    const auto path = dir.write("file", content);
    os::File file = os::open_file(path.string(), O_RDONLY);
    EXPECT_EQ(open_file_sha1(file), data_sha1(content));
    EXPECT_EQ(open_file_sha1(file), data_sha1("")) << "the file is read to its end";
    EXPECT_EQ(file_sha1(path), data_sha1(content));
    if (content.size() > 1) {
      file.seek(1);
      EXPECT_EQ(open_file_sha1(file), data_sha1(content.substr(1)));
    }
  }
}

}  // namespace
}  // namespace quarn
