/*
 * Compares the help texts and links for sync failures with a table of expected rows, one lookup
 * per reason, side and wording. The fixture pins the two configuration values that the texts and
 * links are built from, so the expected strings can be written out as constants. Separate tests
 * then check that the current sync mode picks the wording, and that the name enhancer replaces the
 * long text when a path shows what is wrong with a name.
 */
#include "data/item_status_reason_details.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/enum.h"
#include "sync/core/item_status_reason.h"
#include "support/configuration_fixture.h"

namespace quarn {
namespace {

// Used both as the configured help page and as the base of the expected links, so the two cannot
// drift apart.
constexpr const char* kBase = "https://help.quarn.example/problems";

// Holds its configuration overrides as members, so they are in place before a test body builds the
// details and last until it ends. Details built without them would take the page and the website
// name from other configuration.
class ItemStatusReasonDetailsTest : public test_support::ConfigurationTest {
 protected:
  // The website name shows up inside expected texts, such as "Unable to Download Mac Packages From
  // quarn.example", so changing it here means changing those rows too.
  ItemStatusReasonDetailsTest()
      : url_("contact.url.problem_files", kBase), website_("client.company_website", "quarn.example") {}
  ScopedConfigurationOverride url_;
  ScopedConfigurationOverride website_;
};

// An empty anchor yields the bare help page without a trailing "#"; "quota" yields the page
// followed by "#quota".
std::string link(const std::string& anchor) { return anchor.empty() ? kBase : std::string(kBase) + "#" + anchor; }

// One expected lookup: reason, side and desktop choose the record, and the remaining fields are
// what it must hold. Reasons repeat where a side or a wording has its own row.
struct Row {
  std::string reason;
  // The side can change everything but the reason. PERMISSION_ERROR links to the bare page for "",
  // to "permission" for "Quarn", and for "Local" speaks of a file in use with the anchor "locked".
  std::string side;  // "" standard, "Local", "Quarn"
  // Picks the map built with true (desktop wording) or with false. For NETWORK_ERROR that is
  // "Action Failed" against "Sync Failed", with the same long text and anchor.
  bool desktop;
  // The anchor is stored without the page or the "#"; link() adds them at the comparison.
  std::string short_text, long_text, anchor;
};

// Every row of the texts in both wordings, and the side records.
const std::vector<Row> kRows = {
    {"CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE", "", false, "Collaborated Folder Could Not Be Moved",
     "Destination was not a collaborated folder. Move back", "unmovable"},
    {"ITEM_DELETED", "", false, "Action Failed: File Was Deleted on Quarn",
     "Make a local copy and delete the original file", "deleted"},
    {"ITEM_LOCKED", "", false, "Action Failed: File Is Locked on Quarn",
     "To perform this action the file must first be unlocked", "lockquarn"},
    {"ITEM_LOCKED", "Quarn", false, "Action Failed: File Is Locked on Quarn",
     "To perform this action the file must first be unlocked", "lockquarn"},
    {"ITEM_LOCKED", "Local", false, "Action Failed: File May Be Locked or in Use",
     "To perform this action the file must first be unlocked", "lockedlocal"},
    {"ITEM_LOCKED_AGAINST_DOWNLOADS", "", false, "Sync Failed: File Download Restricted",
     "This file has been locked to prevent downloads", "lockeddownloadquarn"},
    {"ITEM_LOCKED_AGAINST_DOWNLOADS", "", true, "Action Failed: File Download Restricted",
     "This file has been locked to prevent downloads", "lockeddownloadquarn"},
    {"ITEM_NAME_IN_USE", "", false, "Rename File Failed: Name Is Already Taken",
     "Please choose a different file name for this file", "usedname"},
    {"FOLDER_NOT_EMPTY", "", false, "Cannot Delete Folder With Un-synced Files",
     "Move files to another location and then delete folder", "location"},
    {"FORBIDDEN_BY_PALISOR_POLICY", "", false, "Download Blocked", "File is classified and cannot be downloaded", ""},
    {"FORBIDDEN_BY_UNKNOWN_POLICY", "", false, "Download Blocked", "File cannot be downloaded", ""},
    {"LEGACY_PACKAGE_DOWNLOAD_DISABLED", "", false, "Unable to Sync Mac Package Created on quarn.example",
     "Re-upload Mac \"Package\" in Quarn Sync to resolve", "legacyDownload"},
    {"LEGACY_PACKAGE_DOWNLOAD_DISABLED", "", true, "Unable to Download Mac Package Created on quarn.example",
     "Re-upload Mac \"Package\" in Quarn Sync to resolve", "legacyDownload"},
    {"PACKAGE_DOWNLOAD_DISABLED", "", false, "Unable to Download Mac Packages From quarn.example",
     "Mac Packages aren't yet supported", "none"},
    {"NETWORK_ERROR", "", false, "Sync Failed: Network Error", "Please try again later when the network is connected",
     "network_error"},
    {"NETWORK_ERROR", "", true, "Action Failed: Network Error",
     "Please try again later when the network is connected", "network_error"},
    {"PARENT_ITEM_UNSYNCED", "", false, "Sync Files Failed: Parent Folder Unsynced on Quarn",
     "Mark parent folder for sync", "parent_unsynced"},
    {"PARENT_ITEM_DELETED", "", false, "Sync Files Failed: Folder Deleted on Quarn",
     "Move files to another folder to sync to Quarn", "parent"},
    {"PARENT_ITEM_DELETED", "", true, "Sync Files Failed: Folder Deleted on Quarn",
     "Move files to another folder to upload to Quarn", "parent"},
    {"PERMISSION_ERROR", "", false, "Insufficient Permissions to Sync File",
     "You do not have permission to synchronize this file", ""},
    {"PERMISSION_ERROR", "Quarn", false, "Insufficient Permissions to Sync File",
     "You do not have permission to synchronize this file", "permission"},
    {"PERMISSION_ERROR", "Quarn", true, "Insufficient Permissions to Upload File",
     "You do not have permission to synchronize this file", "permission"},
    {"PERMISSION_ERROR", "Local", false, "Sync File Failed: File May Be in Use",
     "File may be in use by another app. Try again later", "locked"},
    {"PERMISSION_ERROR", "Local", true, "Download File Failed: File May Be in Use",
     "File may be in use by another app. Try again later", "locked"},
    {"QUOTA_EXCEEDED", "", false, "Sync Failed: Quarn Quota Exceeded",
     "Please check with the folder owner about quota limits", ""},
    {"QUOTA_EXCEEDED", "Quarn", true, "Action Failed: Quarn Quota Exceeded",
     "Please check with the folder owner about quota limits", "quota"},
    {"QUOTA_EXCEEDED", "Local", false, "Sync Failed: Insufficient Free Disk Space",
     "You need more than 512MB of free disk space to sync", "lowspace"},
    {"QUOTA_EXCEEDED", "Local", true, "Action Failed: Insufficient Free Disk Space",
     "You need more than 512MB of free disk space to download", "lowspace"},
    {"RETRY_AFTER", "", false, "Sync Failed: Quarn Service Is Busy", "Quarn Sync will automatically retry in a few minutes",
     "serverbusy"},
    {"SYNC_TEMP_FOLDER_CREATE_FAILURE", "", true, "Action Failed: Unable to Create Temp Folder",
     "Verify you have sufficient permissions on your system", "quarntempfolder"},
    {"TOO_LARGE", "", false, "Sync Failed: File Size Exceeded", "Please check with the folder owner about size limits",
     "size"},
    {"TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED", "", false, "Unable to Sync Mac Package File",
     "Click '?' for information on how to resolve this issue", "folder_transition"},
    {"TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED", "", true, "Unable to Update Mac Package File",
     "Click '?' for information on how to resolve this issue", "package_transition"},
    {"UNKNOWN", "", false, "Sync Failed: Unexpected Error", "Restart Quarn Sync. If problem persists, contact Quarn support",
     "unknown"},
    {"UNKNOWN", "Local", true, "Action Failed: Unexpected Error",
     "Restart Quarn Sync. If problem persists, contact Quarn support", "unknown"},
    {"UNSUPPORTED_NAME", "", false, "Sync Failed: Unsupported Name", "Rename the file or folder to resolve the issue",
     "name"},
    {"UNSUPPORTED_TYPE", "", false, "Sync Failed: Unsupported File Type", "Use quarn.example website to manage this file type",
     "filetype"},
    {"WEB_ONLY_DOCUMENT", "", false, "Unable to Sync Web Document File", "Use quarn.example website to manage this file type",
     "filetype"},
    {"WEB_ONLY_DOCUMENT", "", true, "Unable to Update Web Document File",
     "Use quarn.example website to manage this file type", "filetype"},
    {"LINK_OR_ALIAS", "", false, "Sync Failed: Hard Link or Another Disk",
     "Files with more than one name and disks mounted in the folder do not sync", "link"},
    {"ACCESS_EXCEPTION_EKM", "", false, "Action Failed: Administrator Restricted",
     "Your admin has disabled moving and copying these files", "ekm"},
    {"DEPENDENCY_FAILED", "", false, "Dependency Failure: Issue With Another Item",
     "Issue should resolve when the other item issue is fixed", "blocked"},
};

// Builds both wordings directly through the flag, so the result does not depend on the sync mode
// in force.
TEST_F(ItemStatusReasonDetailsTest, TextsPerReasonSideAndMode) {
  const ItemStatusReasonDetails gen4 = build_item_status_reason_details(false);
  const ItemStatusReasonDetails desktop = build_item_status_reason_details(true);
  // The table above names 27 different reasons, so a reason added to the maps needs a new count
  // here and a row of its own there.
  EXPECT_EQ(gen4.size(), 27u);
  EXPECT_EQ(desktop.size(), 27u);
  // The map is keyed by strings, which the compiler does not tie to the enum; a misspelt key would
  // compile and is caught here.
  for (const auto& [reason, detail] : gen4) EXPECT_TRUE(enum_contains<ItemStatusReason>(std::string_view(reason))) << reason;
  for (const Row& row : kRows) {
    const ItemStatusReasonDetails& details = row.desktop ? desktop : gen4;
    const auto found = details.find(row.reason);
    // ASSERT rather than EXPECT, because the next check dereferences the iterator. A missing
    // reason therefore ends the test, and the rows after it are not compared.
    ASSERT_NE(found, details.end()) << row.reason;
    // Compares short text, long text and link in one go. No path is passed, so UNSUPPORTED_NAME
    // shows its general text here and not an enhanced one.
    EXPECT_EQ(found->second.get_reason_info(row.side),
              (ItemStatusFSSpecificReasonDetail{row.short_text, row.long_text, link(row.anchor)}))
        << row.reason << " side '" << row.side << "' desktop " << row.desktop;
  }
}

// Calls the accessor without a flag: it has to find the wording from the sync mode.
TEST_F(ItemStatusReasonDetailsTest, TheRunModePicksTheWording) {
  EXPECT_EQ(item_status_reason_details().at("NETWORK_ERROR").get_reason_info().short_text, "Sync Failed: Network Error");
  // The mode changes between two calls in the same test, so an accessor that kept the wording of
  // its first call would fail the next check.
  set_sync_mode("QUARN_DESKTOP");
  EXPECT_EQ(item_status_reason_details().at("NETWORK_ERROR").get_reason_info().short_text,
            "Action Failed: Network Error");
}

// Calls the enhancer directly with a side, a path and a general detail. A path without a problem
// must give the general text back.
TEST_F(ItemStatusReasonDetailsTest, TheNameEnhancerNamesWhatToChange) {
  // Its long text differs from the one in the real map, so a result of "Rename the file" can only
  // have come from this argument.
  const ItemStatusFSSpecificReasonDetail generic{"Sync Failed: Unsupported Name", "Rename the file", link("name")};
  struct Case {
    std::string side, path, long_text;
  };
  // A bad folder is reported before the file name is considered, and by its own name: "
  // top/inner/report.txt" names " top", not "inner". The double space in that message is the
  // separator plus the folder's own leading space. Tab, vertical tab and form feed count as white
  // space too. The backslash is refused for both sides and for the empty one; in these literals
  // "\\" is a single character.
  const Case cases[] = {
      {"Quarn", "docs/ report.txt", "Remove spaces from the beginning of the name"},
      {"Quarn", "docs/report.txt\t", "Remove spaces from the end of the name"},
      {"Quarn", "docs/\vreport.txt\f", "Remove spaces from the beginning and end of the name"},
      {"Quarn", "docs /report.txt", "Rename the parent folder: docs "},
      {"Quarn", " top/inner/report.txt", "Rename the parent folder:  top"},
      {"Quarn", "docs/a\\b.txt", "Remove the character(s): \\"},
      {"Local", "docs/a\\b.txt", "Remove the character(s): \\"},
      {"", "a\\b/c.txt", "Rename the parent folder: a\\b"},
      // Linux names may hold the characters Windows names may not: no local rule for them.
      {"Local", "docs/what?:.txt", "Rename the file"},
      {"Local", "docs/ report.txt", "Rename the file"},  // white space is the cloud side's rule
      {"Quarn", "docs/report.txt", "Rename the file"},
  };
  for (const Case& c : cases) {
    const ItemStatusFSSpecificReasonDetail enhanced = unsupported_name_enhancer(c.side, c.path, generic);
    EXPECT_EQ(enhanced.long_text, c.long_text) << c.side << " '" << c.path << "'";
    // Just the long text may change; the heading and the help link must stay those of the general
    // problem, whatever the path.
    EXPECT_EQ(enhanced.short_text, generic.short_text);
    EXPECT_EQ(enhanced.url, generic.url);
  }
  // Through the reason's detail, which passes a given path to its enhancer.
  const ItemStatusReasonDetails details = build_item_status_reason_details(false);
  // The path is a single component here, so the leading space belongs to the name itself and no
  // parent folder is blamed.
  EXPECT_EQ(details.at("UNSUPPORTED_NAME").get_reason_info("Quarn", " x").long_text,
            "Remove spaces from the beginning of the name");
  // Without a path there is nothing to inspect, so the text from the map stays.
  EXPECT_EQ(details.at("UNSUPPORTED_NAME").get_reason_info("Quarn").long_text,
            "Rename the file or folder to resolve the issue");
  // The same bad path leaves another reason's text alone: a file that is too large is not helped
  // by advice about spaces.
  EXPECT_EQ(details.at("TOO_LARGE").get_reason_info("Quarn", " x").long_text,
            "Please check with the folder owner about size limits");
}

}  // namespace
}  // namespace quarn
