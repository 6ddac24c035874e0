/*
 * Checks that the sync root comes from the installed source, and that a missing root raises an
 * AssertionError naming the preference. The source is shared state that outlives a test, so each
 * test installs its own and ends by putting nullptr back.
 */
#include "util/sync_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop_utils/quarn_assert.h"

namespace quarn {
namespace {

class FixedSyncRoot : public SyncRootSource {
 public:
  explicit FixedSyncRoot(std::optional<std::string> root) : root_(std::move(root)) {}
  std::optional<std::string> sync_root_sys_path() const override { return root_; }

 private:
  std::optional<std::string> root_;
};

TEST(SyncRoot, IsWhatTheInstalledSourceGives) {
  set_sync_root_source(std::make_shared<FixedSyncRoot>("/home/u/Quarn Sync"));
  EXPECT_EQ(get_sync_root_sys_path(), "/home/u/Quarn Sync");
  set_sync_root_source(nullptr);
}

TEST(SyncRoot, WithoutARootTheAssertionNamesThePreference) {
  struct Case {
    const char* name;
    std::shared_ptr<const SyncRootSource> source;
  };
  // No source, a source without a value and an empty path all count as having no root.
  const Case cases[] = {
      {"no source", nullptr},
      {"no value", std::make_shared<FixedSyncRoot>(std::nullopt)},
      {"empty value", std::make_shared<FixedSyncRoot>("")},
  };
  for (const Case& c : cases) {
    set_sync_root_source(c.source);
    try {
      get_sync_root_sys_path();
      // ADD_FAILURE doesn't return, so the remaining cases still run and the source is reset at
      // the end.
      ADD_FAILURE() << c.name << ": no assertion";
    } catch (const AssertionError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("The preference SYNC_DIRECTORY_PATH is not set")) << c.name;
    }
  }
  set_sync_root_source(nullptr);
}

}  // namespace
}  // namespace quarn
