// Upload request ids grow across runs: each run starts above the ceiling the earlier ones stored,
// whatever the block, and a stored ceiling that is not a number is not trusted.
#include "sync/adapter/upload_request_ids.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_utils/errors.h"
#include "os/os_error.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::TempDir;

// A file that cannot be opened reads as an empty string, because the iterator is at its end at
// once.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UploadRequestIdsTest, EachRunStartsAboveEveryIdOfTheRunsBefore) {
  struct Case {
    std::int64_t block;
    std::vector<int> draws_per_run;
  };
  // The draws end inside, at and beyond a block. With block 4, three draws fit in one block, four
  // use it up, five need a second and nine a third.
  const std::vector<Case> cases = {{1, {3, 1, 2}}, {4, {3, 4, 5, 9}}, {1024, {2, 2000, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    TempDir dir;
    // The state folder does not exist yet, so the first reservation has to create it.
    const auto file = dir.path() / "state" / "upload_request_ceiling";
    std::int64_t highest = 0;
    for (int draws : c.draws_per_run) {
      // A new object on the same file stands for a new run. The unused rest of a block is skipped:
      // after ids 1 to 3 from a block of 4, the next run starts at 5.
      UploadRequestIds ids(file, c.block);
      for (int i = 0; i < draws; ++i) {
        const std::int64_t id = ids.next();
        EXPECT_GT(id, highest);
        highest = id;
      }
    }
  }
}

TEST(UploadRequestIdsTest, TheCeilingIsAPrivateFileWrittenOncePerBlock) {
  TempDir dir;
  const auto file = dir.path() / "upload_request_ceiling";
  UploadRequestIds ids(file, 10);
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is reserved before the first id";
  EXPECT_EQ(ids.next(), 1);
  EXPECT_EQ(contents(file), "10\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, here read and write for the
  // owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Ids 2 to 10 come from the block already reserved, without a write. The eleventh needs a new
  // block, so the ceiling goes to 20.
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(ids.next(), i);
  EXPECT_EQ(contents(file), "10\n");
  EXPECT_EQ(ids.next(), 11);
  EXPECT_EQ(contents(file), "20\n");
}

TEST(UploadRequestIdsTest, AStoredCeilingThatIsNotANumberStartsAboveTheClock) {
  // Covers text, a negative number, trailing characters, a number too large for 64 bits and two
  // numbers.
  const std::vector<std::string> bad = {"", "abc", "-5\n", "12x", "99999999999999999999999", "1 2"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    TempDir dir;
    const auto file = dir.write("upload_request_ceiling", text);
    UploadRequestIds ids(file, 8, [] { return std::int64_t{1'700'000'000'000'000}; });
    EXPECT_EQ(ids.next(), 1'700'000'000'000'001);
    // The first run stored the clock value plus its block of 8, which is a readable ceiling again.
    // This run therefore needs no clock and starts one above it, at a final 9.
    UploadRequestIds next_run(file, 8);
    EXPECT_EQ(next_run.next(), 1'700'000'000'000'009);
  }
}

TEST(UploadRequestIdsTest, AReservationThatCannotBeWrittenHandsOutNoId) {
  TempDir dir;
  const auto folder = dir.path() / "state";
  // A block of 1 makes each id need its own write, so the second draw already meets the broken
  // folder.
  UploadRequestIds ids(folder / "upload_request_ceiling", 1);
  EXPECT_EQ(ids.next(), 1);
  // The folder of the ceiling becomes a file: the next block cannot be stored.
  std::filesystem::remove_all(folder);
  dir.write("state", "x");
  EXPECT_THROW(ids.next(), os::OSError);
  EXPECT_THROW(ids.next(), os::OSError);
  std::filesystem::remove(folder);
  // The two failed draws used up no id, so the next one is 2 and not 4.
  EXPECT_EQ(ids.next(), 2);
  EXPECT_EQ(contents(folder / "upload_request_ceiling"), "2\n");
  EXPECT_THROW(UploadRequestIds(dir.path() / "c", 0), ValueError);
}

TEST(UploadRequestIdsTest, IdsDrawnOnManyThreadsAreDistinct) {
  TempDir dir;
  UploadRequestIds ids(dir.path() / "upload_request_ceiling", 16);
  constexpr int kThreads = 4;
  constexpr int kDraws = 200;
  // Sized before the threads start, and each thread appends only to its own list, so the test
  // needs no lock.
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, &drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(ids.next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  // A set drops duplicates, so 800 entries show that all 4 times 200 ids differ.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
  UploadRequestIds next_run(dir.path() / "upload_request_ceiling", 16);
  EXPECT_GT(next_run.next(), *all.rbegin());
}

}  // namespace
}  // namespace quarn
