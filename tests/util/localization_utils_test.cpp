#include "util/localization_utils.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/message_catalogue.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::ScopedEnvironmentVariable;

TEST(LocalizationTest, TextsAreTranslatedFromTheApplicationsCatalogueOrLeftAsTheyAre) {
  EXPECT_EQ(L("Delete"), "Delete");  // nothing installed yet
  testing::TempDir dir;
  test_support::write_message_catalogue(dir.path() / "xx" / "LC_MESSAGES" / "Quarn Sync.mo",
                  {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                   {"Delete", "Supprimer"},
                   {"Confirm Deletion: {0}", "Confirmer la suppression : {0}"}});
  ScopedEnvironmentVariable all("LC_ALL", "C.UTF-8");
  ScopedEnvironmentVariable language("LANGUAGE", "xx");
  configure_localization(dir.path());
  EXPECT_EQ(L("Delete"), "Supprimer");
  EXPECT_EQ(fmt::format(fmt::runtime(L("Confirm Deletion: {0}")), "Photos"), "Confirmer la suppression : Photos");
  EXPECT_EQ(L("Unsync"), "Unsync");  // no translation: the text itself
  EXPECT_EQ(L(""), "");
  // A text whose words differ here keeps its key: the key's translation, else this platform's words.
  EXPECT_EQ(L("Delete", "Remove"), "Supprimer");
  EXPECT_EQ(L("Unsync", "Stop syncing"), "Stop syncing");
}

}  // namespace
}  // namespace quarn
