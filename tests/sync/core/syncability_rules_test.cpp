/*
 * Checks the rules that decide whether an item is synced, ignored or unsupported, and with what
 * reason. A table of names, types and attributes runs through the local function and the cloud
 * function, with an expected answer for either side, since attributes reach the local one alone.
 * Two further tests cover folders that cannot be listed: one feeds a bare name and an error to the
 * rule, the other asks about real directories. The last one depends on its order: build the tree,
 * hand it over, take the permissions away, change user, then ask.
 */
#include "sync/core/syncability_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sync/core/item_status_reason.h"
#include "util/fs_errors.h"
#include "support/temp_dir.h"
#include "support/ordinary_user.h"

namespace quarn {
namespace {

using A = FSItemAttribute;
using R = ItemStatusReason;
using S = ItemSyncability;
// Inside this namespace the name hides the C library's FILE type, so table rows can use it bare.
// Code here that needs a C stream type has to write ::FILE.
constexpr ItemType FILE = ItemType::FILE;
constexpr ItemType FOLDER = ItemType::FOLDER;

// The rows fill this aggregate by position. The last four fields share one type, so a row with a
// syncability and a reason swapped, or the two sides swapped, still compiles and shows up only as
// a failed expectation.
struct Case {
  std::string name;
  ItemType type;
  FSItemAttributes attributes;
  // Views own no text: a row may name only constants that live at least as long as the table, not
  // a temporary string.
  std::string_view local_syncability, local_reason;
  std::string_view quarn_syncability, quarn_reason;  // the cloud side has no attributes
};

// Every example of the rules, with the cloud side's answer beside the local side's.
const std::vector<Case> kCases = {
    // Names of the ignorable rules, and the order between them.
    {"~$report.docx", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"~", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"notes.BAK", FILE, {}, S::IGNORABLE, R::HIDDEN_ITEM, S::IGNORABLE, R::HIDDEN_ITEM},
    {"notes.bak\n", FILE, {}, S::IGNORABLE, R::HIDDEN_ITEM, S::IGNORABLE, R::HIDDEN_ITEM},
    {"notes.bak.txt", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {".profile", FILE, {}, S::IGNORABLE, R::HIDDEN_ITEM, S::IGNORABLE, R::HIDDEN_ITEM},
    {".a\nb", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},  // "." stops at a line feed
    {"Thumbs.db", FILE, {}, S::IGNORABLE, R::SYSTEM_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},
    {"thumbs_db", FILE, {}, S::IGNORABLE, R::SYSTEM_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},
    {"thumbs\ndb", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"my thumbs.db", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"DESKTOP.INI", FILE, {}, S::IGNORABLE, R::SYSTEM_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},
    {".DS_Store", FILE, {}, S::IGNORABLE, R::SYSTEM_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},  // system before hidden
    {"_DS_STORE", FILE, {}, S::IGNORABLE, R::SYSTEM_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},
    {"Icon\r", FILE, {}, S::IGNORABLE, R::SYSTEM_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},
    {"Icon", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"Icon\rx", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {".~draft.tmp", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"data.TMP", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"book.qbi", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"1A2B3C4D", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"1a2b3c4d", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},  // the hex rule keeps case
    {"1A2B3C4", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"1A2B3C4D5", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"1A2B3C4G", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {".backup.lnk", FILE, {}, S::IGNORABLE, R::LINK_OR_ALIAS, S::IGNORABLE, R::LINK_OR_ALIAS},  // link before hidden
    {"Shortcut.LNK", FILE, {}, S::IGNORABLE, R::LINK_OR_ALIAS, S::IGNORABLE, R::LINK_OR_ALIAS},
    // Unsupported names, and the web treatment of each side.
    {"budget.gsheet", FILE, {}, S::UNSUPPORTED, R::WEB_ONLY_DOCUMENT, S::IGNORABLE, R::WEB_ONLY_DOCUMENT},
    {"a.gdoc", FILE, {}, S::UNSUPPORTED, R::WEB_ONLY_DOCUMENT, S::IGNORABLE, R::WEB_ONLY_DOCUMENT},
    {"a.GSLIDE", FILE, {}, S::UNSUPPORTED, R::WEB_ONLY_DOCUMENT, S::IGNORABLE, R::WEB_ONLY_DOCUMENT},
    {"a.gslides", FILE, {}, S::UNSUPPORTED, R::WEB_ONLY_DOCUMENT, S::IGNORABLE, R::WEB_ONLY_DOCUMENT},
    {"a.webdoc", FILE, {}, S::UNSUPPORTED, R::WEB_ONLY_DOCUMENT, S::IGNORABLE, R::WEB_ONLY_DOCUMENT},
    {"a.gdocx", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"mail.PST", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qbw", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.nd", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qbw.tlg", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qbw-tlg", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qbw\ntlg", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"x.qba.TLG", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.des", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qba", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qbr", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qby", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"x.qdt", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_TYPE, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    {"a\\b", FILE, {}, S::UNSUPPORTED, R::UNSUPPORTED_NAME, S::UNSUPPORTED, R::UNSUPPORTED_NAME},
    {"a\\b.gdoc", FILE, {}, S::UNSUPPORTED, R::WEB_ONLY_DOCUMENT, S::IGNORABLE, R::WEB_ONLY_DOCUMENT},
    {"~a\\b", FILE, {}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},  // ignorable first
    {"report.pdf", FILE, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    // Folders are not judged by name.
    {".git", FOLDER, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"temp.tmp", FOLDER, {}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"a\\b", FOLDER, {A::HIDDEN, A::SYSTEM}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    // Attributes come before names, in their own order; TEMP and MAC_PACKAGE make nothing ignorable.
    {"thumbs.db", FILE, {A::HIDDEN}, S::IGNORABLE, R::HIDDEN_ITEM, S::IGNORABLE, R::SYSTEM_ITEM},
    {"plain", FILE, {A::HIDDEN, A::SYSTEM}, S::IGNORABLE, R::HIDDEN_ITEM, S::SYNCABLE, R::SYNCABLE},
    {"plain", FILE, {A::HIDDEN, A::ALIAS_OR_SYMBOLIC_LINK}, S::IGNORABLE, R::LINK_OR_ALIAS, S::SYNCABLE, R::SYNCABLE},
    // A file with several names is a problem item, after the ignorable rules and before the unsupported names.
    {"plain", FILE, {A::HARD_LINK}, S::UNSUPPORTED, R::LINK_OR_ALIAS, S::SYNCABLE, R::SYNCABLE},
    {".plain", FILE, {A::HIDDEN, A::HARD_LINK}, S::IGNORABLE, R::HIDDEN_ITEM, S::IGNORABLE, R::HIDDEN_ITEM},
    {"draft.tmp", FILE, {A::HARD_LINK}, S::IGNORABLE, R::TEMPORARY_ITEM, S::IGNORABLE, R::TEMPORARY_ITEM},
    {"a\\b", FILE, {A::HARD_LINK}, S::UNSUPPORTED, R::LINK_OR_ALIAS, S::UNSUPPORTED, R::UNSUPPORTED_NAME},
    {"plain", FILE, {A::SYSTEM}, S::IGNORABLE, R::SYSTEM_ITEM, S::SYNCABLE, R::SYNCABLE},
    {"plain", FILE, {A::TEMP, A::MAC_PACKAGE}, S::SYNCABLE, R::SYNCABLE, S::SYNCABLE, R::SYNCABLE},
    {"x.pst", FILE, {A::SYSTEM}, S::IGNORABLE, R::SYSTEM_ITEM, S::UNSUPPORTED, R::UNSUPPORTED_TYPE},
    // Links are judged before the file/folder split: a link to a folder is never synced as one.
    {"photos", FOLDER, {A::ALIAS_OR_SYMBOLIC_LINK}, S::IGNORABLE, R::LINK_OR_ALIAS, S::SYNCABLE, R::SYNCABLE},
    {"photos", FOLDER, {A::HARD_LINK, A::HIDDEN}, S::IGNORABLE, R::LINK_OR_ALIAS, S::SYNCABLE, R::SYNCABLE},
};

// A failure does not end the loop, because EXPECT is used and not ASSERT; the side and the name in
// the message tell which row broke. Names that occur in several rows, such as "plain", have to be
// told apart by the expected values.
TEST(SyncabilityRulesTest, EveryExampleOnBothSides) {
  for (const Case& c : kCases) {
    const SyncabilityValue local = syncability_of_local_item(c.name, c.type, c.attributes);
    EXPECT_EQ(local.value(), c.local_syncability) << "local " << c.name;
    EXPECT_EQ(local.reason(), std::string(c.local_reason)) << "local " << c.name;
    // No attributes are passed here, so one row can have two answers: "thumbs.db" with HIDDEN is a
    // HIDDEN_ITEM locally, while the cloud side falls through to the name and says SYSTEM_ITEM.
    const SyncabilityValue quarn = syncability_of_quarn_item(c.name, c.type);
    EXPECT_EQ(quarn.value(), c.quarn_syncability) << "cloud " << c.name;
    EXPECT_EQ(quarn.reason(), std::string(c.quarn_reason)) << "cloud " << c.name;
  }
  // With the type left out the item must count as a file. The reason proves it: as a folder,
  // "temp.tmp" in the table is SYNCABLE, so TEMPORARY_ITEM can come only from the file rules.
  EXPECT_EQ(syncability_of_local_item("x.TMP").reason(), std::string(R::TEMPORARY_ITEM)) << "a file by default";
}

// Acceptance takes both a matching name and a permission error. "EFS0123.TMP" is therefore listed
// twice, true with `denied` and false with `missing`, and ".lock.cls" is refused once the error is
// `failed`.
TEST(SyncabilityRulesTest, AcceptableUnexpandableNodes) {
  const FSPermissionDeniedError denied;
  const FSResourceNotFoundError missing;
  const FSOperationFailedError failed;
  struct Row {
    std::string name;
    // A reference, so that the error keeps its derived type; a member held by value would be
    // sliced to the base class. The three errors above must outlive the rows.
    const FileSystemError& error;
    bool acceptable;
  };
  // Two name shapes pass, both without regard to case and both matched over the whole name. One is
  // EFS, digits, .TMP: "efs7.tmp" fits, "EFS.TMP" has no digit, "XEFS12.TMP" and "EFS12.TMPX" have
  // a letter too many. The other is a dot, at least one character, .cls: in "..CLS" the second dot
  // is that character, while ".cls" has nothing between.
  const Row rows[] = {
      {"EFS0123.TMP", denied, true}, {"efs7.tmp", denied, true},    {"EFS.TMP", denied, false},
      {"EFS12.TMPX", denied, false}, {"XEFS12.TMP", denied, false}, {"EFS0123.TMP", missing, false},
      {".lock.cls", denied, true},   {"..CLS", denied, true},       {".cls", denied, false},
      {"lock.cls", denied, false},   {".lock.cls", failed, false},  {".lock.clsx", denied, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_acceptable_unexpandable_node(row.name, row.error), row.acceptable) << row.name << " " << row.error.what();
  }
}

using test_support::AsOrdinaryUser;

TEST(SyncabilityRulesTest, AcceptableUnexpandableDirectoriesOnTheDisk) {
  constexpr uid_t kNobody = 65534;
  // Declared before `user`, hence destroyed after it: the ordinary user's scope has ended by the
  // time this object goes.
  quarn::testing::TempDir dir;
  // "locked" will differ from the first two only by its name, and "open.cls" keeps its
  // permissions.
  for (const char* name : {".cache.cls", "EFS1.TMP", "locked", "open.cls"}) std::filesystem::create_directory(dir / name);
  std::ofstream(dir / ".file.cls") << "x";
  std::filesystem::create_directory_symlink(dir / ".cache.cls", dir / ".link.cls");
  // Only root may give files away. Any other user already owns what was just created, so the step
  // is skipped.
  if (::geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      // lchown changes the link itself; chown would follow ".link.cls" to its target.
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    // The recursive iterator yields what lies below the starting directory but not that directory,
    // so it needs its own call.
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  }
  // Mode 0 takes the read right from the owner as well, so owning the folders does not make them
  // listable.
  for (const char* name : {".cache.cls", "EFS1.TMP", "locked"}) ASSERT_EQ(::chmod((dir / name).c_str(), 0), 0);
  // Root passes over permission bits and could list the mode 0 folders, which would leave no
  // denial to test. This comes after the ownership changes because they need root's rights.
  AsOrdinaryUser user(kNobody);
  // AT_EACCESS checks the effective ids, where faccessat would otherwise use the real ones. If
  // "locked" is readable despite mode 0, the expectations below cannot hold, so the test is
  // skipped and not failed.
  if (::faccessat(AT_FDCWD, (dir / "locked").c_str(), R_OK, AT_EACCESS) == 0) GTEST_SKIP() << "permissions are not enforced for this user";
  EXPECT_TRUE(is_acceptable_unexpandable_directory((dir / ".cache.cls").string()));
  // With a trailing slash std::filesystem sees an empty last component, yet the rule must still
  // judge ".cache.cls".
  EXPECT_TRUE(is_acceptable_unexpandable_directory((dir / ".cache.cls").string() + "/"));
  EXPECT_TRUE(is_acceptable_unexpandable_directory((dir / "EFS1.TMP").string()));
  EXPECT_FALSE(is_acceptable_unexpandable_directory((dir / "locked").string())) << "a name no rule accepts";
  EXPECT_FALSE(is_acceptable_unexpandable_directory((dir / "open.cls").string())) << "it can be listed";
  // The name fits the .cls rule, so the answer has to come from the entry being a regular file.
  EXPECT_FALSE(is_acceptable_unexpandable_directory((dir / ".file.cls").string())) << "not a folder";
  // Link and target both have acceptable names and the target cannot be listed, so following the
  // link would give true.
  EXPECT_FALSE(is_acceptable_unexpandable_directory((dir / ".link.cls").string())) << "a link is not followed";
  EXPECT_FALSE(is_acceptable_unexpandable_directory((dir / "missing.cls").string()));
}

}  // namespace
}  // namespace quarn
