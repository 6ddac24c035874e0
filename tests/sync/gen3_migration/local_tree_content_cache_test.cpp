// The content cache over real folder trees: look-ups by path and by name, content checked at every
// answer, links never handed out, and the atomic take under concurrent look-ups.
#include "sync/gen3_migration/local_tree_content_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Each test writes a real tree below a temporary directory, builds a cache over one or more roots
// and compares the answers with what lies on disk. The tree has to stand before the cache is
// built, because name look-ups answer from the files indexed at that moment; changes made later
// show what is checked again when an answer is given. get_content_sys_path can return the same
// file repeatedly, while match_file_name_and_sha1 uses up the file whose path it returns.
class LocalTreeContentCacheTest : public ::testing::Test {
 protected:
  fs::path old_root() const { return dir_.path() / "old"; }
  // Makes the parent folders first, since ofstream does not create them. A second write to the
  // same path replaces the content, and the temporary stream is closed at the end of its
  // statement, so the bytes are in the file before a cache reads it.
  void write(const fs::path& path, const std::string& bytes) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  quarn::testing::TempDir dir_;
};

TEST_F(LocalTreeContentCacheTest, MissingRootsAreDroppedAndAnEmptyCacheAnswersNothing) {
  write(dir_.path() / "a file", "x");
  // One root does not exist and the other is a regular file, so neither can be walked as a folder.
  // The second does hold the content "x", yet it must not be offered.
  LocalTreeContentCache cache({(dir_.path() / "missing").string(), (dir_.path() / "a file").string()});
  EXPECT_TRUE(cache.roots().empty());
  EXPECT_EQ(cache.get_content_sys_path("a file", data_sha1("x")).sys_path, std::nullopt);
  EXPECT_EQ(cache.match_file_name_and_sha1("a file", data_sha1("x")).first, SHA1MatchType::NO_MATCH);
}

TEST_F(LocalTreeContentCacheTest, SamePathLookupReadsTheDiskEveryTime) {
  write(old_root() / "docs" / "report.txt", "v1");
  LocalTreeContentCache cache({old_root().string()});
  const auto found = cache.get_content_sys_path("docs/report.txt", data_sha1("v1"));
  EXPECT_EQ(found.sys_path, (old_root() / "docs" / "report.txt").string());
  EXPECT_TRUE(found.modification_time.has_value());
  // A leading or doubled slash does not change the result: the path is still taken relative to the
  // root, not as an absolute one.
  EXPECT_EQ(cache.get_content_sys_path("/docs//report.txt", data_sha1("v1")).sys_path,
            (old_root() / "docs" / "report.txt").string());

  // Changed since it was indexed: the old content is no longer there, and the new one is not what
  // the service has.
  write(old_root() / "docs" / "report.txt", "v2 changed");
  EXPECT_EQ(cache.get_content_sys_path("docs/report.txt", data_sha1("v1")).sys_path, std::nullopt);
  EXPECT_EQ(cache.get_content_sys_path("docs/other.txt", data_sha1("v1")).sys_path, std::nullopt);
}

TEST_F(LocalTreeContentCacheTest, ALinkIsNeverReturned) {
  write(dir_.path() / "outside" / "secret.txt", "content");
  write(old_root() / "hard-source.txt", "hard");
  fs::create_directories(old_root());
  fs::create_symlink(dir_.path() / "outside" / "secret.txt", old_root() / "secret.txt");
  fs::create_directory_symlink(dir_.path() / "outside", old_root() / "linked");
  // After this call both names share one inode, so hard-source.txt has a link count of 2 just like
  // hard.txt.
  fs::create_hard_link(old_root() / "hard-source.txt", old_root() / "hard.txt");
  LocalTreeContentCache cache({old_root().string()});
  // The three paths cover a linked file, a real file behind a linked folder, and a climb out of
  // the root by "..", where the target exists and has the right content.
  for (const std::string path : {"secret.txt", "linked/secret.txt", "../outside/secret.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(cache.get_content_sys_path(path, data_sha1("content")).sys_path, std::nullopt);
    EXPECT_EQ(cache.match_file_name_and_sha1(path, data_sha1("content")).second, std::nullopt);
  }
  // NO_MATCH, not MATCH_SHA1_ONLY: the content behind a link does not even enter the index.
  EXPECT_EQ(cache.match_file_name_and_sha1("secret.txt", data_sha1("content")).first, SHA1MatchType::NO_MATCH);
  EXPECT_EQ(cache.get_content_sys_path("hard.txt", data_sha1("hard")).sys_path, std::nullopt);
  // hard-source.txt holds the same content, so NO_MATCH shows that it was left out of the index
  // too.
  EXPECT_EQ(cache.match_file_name_and_sha1("hard.txt", data_sha1("hard")).first, SHA1MatchType::NO_MATCH);
}

TEST_F(LocalTreeContentCacheTest, TwoCopiesSatisfyTwoNameLookupsThenOnlyTheContentMatches) {
  write(old_root() / "a" / "photo.jpg", "pixels");
  write(old_root() / "b" / "photo.jpg", "pixels");
  write(old_root() / "c" / "other.jpg", "pixels");
  LocalTreeContentCache cache({old_root().string()});
  std::set<std::string> handed_out;
  for (int i = 0; i < 2; ++i) {
    // Just the last component, photo.jpg, has to agree; the folders new/place exist nowhere in the
    // tree.
    const auto [type, path] = cache.match_file_name_and_sha1("new/place/photo.jpg", data_sha1("pixels"));
    EXPECT_EQ(type, SHA1MatchType::MATCH_SHA1_AND_FILE_NAME);
    ASSERT_TRUE(path.has_value());
    handed_out.insert(*path);
  }
  EXPECT_EQ(handed_out.size(), 2u);
  // Both photo.jpg files are used up. other.jpg still has the content but not the name, so the
  // hash is reported without a path.
  EXPECT_EQ(cache.match_file_name_and_sha1("new/place/photo.jpg", data_sha1("pixels")),
            std::make_pair(SHA1MatchType::MATCH_SHA1_ONLY, std::optional<std::string>()));
  EXPECT_EQ(cache.match_file_name_and_sha1("photo.jpg", data_sha1("unknown")).first, SHA1MatchType::NO_MATCH);
}

TEST_F(LocalTreeContentCacheTest, NameLookupPassesOverFilesGoneOrChanged) {
  write(old_root() / "a" / "photo.jpg", "pixels");
  write(old_root() / "b" / "photo.jpg", "pixels");
  LocalTreeContentCache cache({old_root().string()});
  fs::remove(old_root() / "a" / "photo.jpg");
  write(old_root() / "b" / "photo.jpg", "edited");
  // Both candidates fail the check at answer time, but the hash stays known from indexing, hence
  // MATCH_SHA1_ONLY and not NO_MATCH.
  EXPECT_EQ(cache.match_file_name_and_sha1("photo.jpg", data_sha1("pixels")).first, SHA1MatchType::MATCH_SHA1_ONLY);
}

TEST_F(LocalTreeContentCacheTest, AfterReleaseOnlyTheSamePathLookupAnswers) {
  write(old_root() / "x.txt", "x");
  LocalTreeContentCache cache({old_root().string()});
  cache.cleanup_local_sha1_filename_map();
  EXPECT_EQ(cache.match_file_name_and_sha1("elsewhere/x.txt", data_sha1("x")).first, SHA1MatchType::NO_MATCH);
  EXPECT_EQ(cache.get_content_sys_path("x.txt", data_sha1("x")).sys_path, (old_root() / "x.txt").string());
}

TEST_F(LocalTreeContentCacheTest, ConcurrentLookupsNeverShareAFile) {
  constexpr int kCopies = 40;
  for (int i = 0; i < kCopies; ++i) write(old_root() / std::to_string(i) / "same.bin", "same bytes");
  LocalTreeContentCache cache({old_root().string()});
  // One list for each thread, sized before the threads start, so that they can append without a
  // lock.
  std::vector<std::vector<std::string>> taken(8);
  std::atomic<int> sha1_only{0};
  {
    // The jthreads join when this block ends, so the lists are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < taken.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCopies / 4; ++i) {
          const auto [type, path] = cache.match_file_name_and_sha1("same.bin", data_sha1("same bytes"));
          if (path) taken[t].push_back(*path);
          if (type == SHA1MatchType::MATCH_SHA1_ONLY) ++sha1_only;
        }
      });
    }
  }
  std::set<std::string> all;
  std::size_t count = 0;
  for (const auto& list : taken) {
    count += list.size();
    all.insert(list.begin(), list.end());
  }
  // The sum of the list sizes shows that no file was lost, and the equal size of the set that none
  // was handed out twice.
  EXPECT_EQ(count, static_cast<std::size_t>(kCopies));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kCopies));
  // 8 threads with 10 look-ups each make 80 requests for 40 files, which leaves 40 that match by
  // content alone.
  EXPECT_EQ(sha1_only.load(), static_cast<int>(taken.size()) * (kCopies / 4) - kCopies);
}

}  // namespace
}  // namespace quarn
