// The assembled engine when a local name differs from a service item's name only in case: Linux
// keeps "Case.txt" beside "case.txt", the service refuses the second as a name in use. The clash is
// settled as any name clash, by the conflict rename of the local item, and both files end on both
// sides.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/framework/framework_fixture.h"

namespace quarn {
namespace {

using test_support::FrameworkTest;

class NameClashTest : public FrameworkTest {
 protected:
  // The contents of the files of a tree (lines "path=content") below `folder`, sorted.
  static std::vector<std::string> contents_below(const std::vector<std::string>& tree, const std::string& folder) {
    std::vector<std::string> contents;
    for (const std::string& line : tree) {
      const auto equals = line.find('=');
      if (equals == std::string::npos || !line.starts_with(folder + "/")) continue;
      if (line.find('/', folder.size() + 1) < equals) continue;  // deeper
      contents.push_back(line.substr(equals + 1));
    }
    std::sort(contents.begin(), contents.end());
    return contents;
  }
};

TEST_F(NameClashTest, NamesThatDifferOnlyInCaseEndAsTwoFilesOnBothSides) {
  // A service file and a local file of the same name but for case; a pair made locally at once.
  const auto folder = service->create_folder(alice, local_service::kRootId, "shared");
  service->upload_file(alice, std::stoll(folder["id"].get<std::string>()), "case.txt", "the service's");
  build_framework();
  start();
  ASSERT_TRUE(wait_until_settled()) << describe();
  ASSERT_EQ(read("shared/case.txt"), "the service's");

  write("shared/Case.txt", "the user's");
  write("pair/Readme.md", "first");
  write("pair/README.md", "second");
  ASSERT_TRUE(wait_until_settled(std::chrono::seconds(90))) << describe();
  expect_converged();
  EXPECT_EQ(contents_below(cloud_tree(), "shared"), (std::vector<std::string>{"the service's", "the user's"}));
  EXPECT_EQ(contents_below(cloud_tree(), "pair"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(read("shared/case.txt"), "the service's");
}

}  // namespace
}  // namespace quarn
