// The assembled engine when the identity of a local item changes under it without the user deleting
// anything: the sync folder removed and made again at the same path, a synced file that gains a
// second hard link, a file system mounted inside the sync folder. The service keeps every item.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/core/item_status_reason.h"
#include "sync/framework/framework_fixture.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::wait_until;
using test_support::FrameworkTest;

class LocalIdentityTest : public FrameworkTest {
 protected:
  // Both sides hold "a.txt" and "docs/b.txt", synced.
  void start_synced() {
    build_framework();
    start();
    write("a.txt", "alpha");
    write("docs/b.txt", "beta");
    ASSERT_TRUE(wait_until_settled()) << describe();
    ASSERT_EQ(cloud_tree(), (std::vector<std::string>{"a.txt=alpha", "docs/", "docs/b.txt=beta"})) << describe();
    service->clear_requests();
  }
  FSMonitor& local_monitor() { return *framework().adapter(framework().local_fs_adapter_id()).monitor(); }
  std::size_t deletes_sent() { return requests_to("DELETE", "/2.0/").size(); }
  // The problem items that say the item is a link or lies on another disk.
  std::int64_t problem_reason_count() {
    std::int64_t count = 0;
    for (const auto& [path, reason] : framework().problem_items()) count += reason == ItemStatusReason::LINK_OR_ALIAS;
    return count;
  }
  static std::uint64_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  }
};

// `rm -rf` and `mkdir` of the sync folder: on ext4 the new folder often gets the old inode back.
// It is still another folder (its birth time differs, and its inode often does): the local side
// stops, and nothing is deleted on the service.
TEST_F(LocalIdentityTest, ASyncFolderRemovedAndMadeAgainDeletesNothingOnTheService) {
  start_synced();
  // Paused, the engine's next walk comes only after the folder is back: it never meets the gap.
  framework().control(SyncControl::PAUSE);
  const std::uint64_t inode = inode_of(root_);
  fs::remove_all(root_);
  fs::create_directory(root_);
  RecordProperty("same_inode_again", inode_of(root_) == inode ? "yes" : "no");
  framework().control(SyncControl::RESUME);

  const std::set<std::string> paused{"SYNC_PAUSE"};
  ASSERT_TRUE(wait_until([&] { return local_monitor().gate_reasons() == paused || deletes_sent() > 0; }, 60s))
      << describe();
  EXPECT_EQ(deletes_sent(), 0u) << describe();
  EXPECT_EQ(cloud_tree(), (std::vector<std::string>{"a.txt=alpha", "docs/", "docs/b.txt=beta"})) << describe();
  EXPECT_EQ(local_monitor().gate_reasons(), paused);
}

// A synced file that gains a second hard link, made inside or outside the sync folder, stops
// syncing with a problem item that says why; the service keeps its copy. Once the other name is
// gone the file syncs again as the same item. (A link made or removed outside the folder changes
// nothing the folder's watch reports: another change in the folder starts the walk that finds it.)
TEST_F(LocalIdentityTest, ASyncedFileThatGainsAHardLinkIsAProblemAndStaysOnTheService) {
  struct Case {
    std::string where;
    fs::path link;
  };
  test_support::TempDir outside;
  const std::vector<Case> cases = {{"inside", local("docs/a-link.txt")}, {"outside", outside / "a-link.txt"}};
  start_synced();
  std::vector<std::string> expected{"a.txt=alpha", "docs/", "docs/b.txt=beta"};
  int walks = 0;
  auto start_a_walk = [&] {
    const std::string name = fmt::format("walk-{}.txt", ++walks);
    write(name, "a change in the folder");
    expected.push_back(name + "=a change in the folder");
    std::sort(expected.begin(), expected.end());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    fs::create_hard_link(local("a.txt"), c.link);
    start_a_walk();
    ASSERT_TRUE(wait_until([&] { return problem_reason_count() > 0 || deletes_sent() > 0; }, 60s)) << describe();
    ASSERT_TRUE(wait_until_settled()) << describe();
    EXPECT_EQ(deletes_sent(), 0u) << describe();
    EXPECT_EQ(cloud_tree(), expected) << describe();
    EXPECT_EQ(problem_reason_count(), 1) << describe();

    fs::remove(c.link);
    start_a_walk();
    ASSERT_TRUE(wait_until([&] { return problem_reason_count() == 0; }, 60s)) << describe();
    ASSERT_TRUE(wait_until_settled()) << describe();
    expect_converged();
    EXPECT_EQ(cloud_tree(), expected) << describe();
    EXPECT_EQ(deletes_sent(), 0u) << describe();
    service->clear_requests();
  }
}

// A disk mounted over a synced folder: the walk does not cross into it, the folder is a problem
// item, what the disk holds is not uploaded and what it hides is not deleted; once it is unmounted
// the folder is the synced folder again.
TEST_F(LocalIdentityTest, AFileSystemMountedInsideTheSyncFolderIsNeitherUploadedNorDeleted) {
  start_synced();
  if (::mount("tmpfs", local("docs").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
    GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    bool mounted = true;
    void now() {
      if (mounted && ::umount2(at.c_str(), MNT_DETACH) == 0) mounted = false;
    }
    ~Unmount() { now(); }
  } unmount{local("docs")};
  write("docs/on-the-disk.txt", "not the sync folder's");
  write("c.txt", "gamma");  // a change that starts a walk: a mount itself is no change notice

  ASSERT_TRUE(wait_until([&] { return problem_reason_count() > 0 || deletes_sent() > 0; }, 60s)) << describe();
  ASSERT_TRUE(wait_until_settled()) << describe();
  EXPECT_EQ(deletes_sent(), 0u) << describe();
  EXPECT_EQ(cloud_tree(), (std::vector<std::string>{"a.txt=alpha", "c.txt=gamma", "docs/", "docs/b.txt=beta"}))
      << describe();
  EXPECT_EQ(framework().problem_items(),
            (std::vector<std::pair<std::string, std::string>>{{"docs", std::string(ItemStatusReason::LINK_OR_ALIAS)}}));

  unmount.now();
  ASSERT_FALSE(unmount.mounted);
  write("d.txt", "delta");
  ASSERT_TRUE(wait_until([&] { return cloud_id("d.txt").has_value() && problem_reason_count() == 0; }, 60s))
      << describe();
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();
  EXPECT_EQ(deletes_sent(), 0u) << describe();
  EXPECT_EQ(read("docs/b.txt"), "beta");
}

}  // namespace
}  // namespace quarn
