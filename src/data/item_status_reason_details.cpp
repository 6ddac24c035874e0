/*
 * Supplies the user-facing title, advice and help link for each reason an item can fail to sync.
 * The table is built in one pass from the shared configuration and the translation catalogue, once
 * per run-mode wording, and then kept for the life of the process. A caller takes the table, finds
 * the entry by reason and asks it for the record that fits a file system adapter. When a path is
 * given too, an entry may refine its advice by examining the names in that path.
 */
#include "data/item_status_reason_details.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <vector>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "util/localization_utils.h"

namespace quarn {

namespace {

constexpr std::string_view kLocalAdapterName = "Local";
constexpr std::string_view kQuarnAdapterName = "Quarn";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool is_white_space(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

// The catalogue's text of a template filled with values known to the program.
template <typename... Args>
std::string filled_then_translated(std::string_view templ, Args&&... args) {
  // The lookup sees the finished sentence, so "Sync Failed: Network Error" and "Action Failed:
  // Network Error" are two separate texts to the catalogue. fmt::runtime is needed because the
  // template is a parameter, not a compile-time constant.
  return L(fmt::format(fmt::runtime(templ), std::forward<Args>(args)...));
}

// The catalogue's template filled with values that may come from the user.
template <typename... Args>
std::string translated_then_filled(std::string_view templ, Args&&... args) {
  // The lookup sees the bare template, so one catalogue text serves every name. The name goes in
  // as an argument and is not parsed again, so braces inside a file name stay plain characters. A
  // translation must keep placeholders that match the arguments, or fmt throws.
  return fmt::format(fmt::runtime(L(templ)), std::forward<Args>(args)...);
}

// The advice for one name, or none.
std::optional<std::string> advice_for_name(std::string_view fs_adapter_name, std::string_view name) {
  // Blanks at the ends matter only for the Quarn adapter, and front() and back() need a non-empty
  // name, which the loop in unsupported_name_enhancer guarantees.
  if (fs_adapter_name == kQuarnAdapterName) {
    const bool leading = is_white_space(name.front());
    const bool trailing = is_white_space(name.back());
    // The case of both ends comes first, since either single test would also match it and give
    // half the advice. A name that is one blank counts as both.
    if (leading && trailing) return L("Remove spaces from the beginning and end of the name");
    if (leading) return L("Remove spaces from the beginning of the name");
    if (trailing) return L("Remove spaces from the end of the name");
  }
  // Tested for every adapter, but after the blanks: on Quarn a name with a leading blank and a
  // backslash gets only the advice about the blank.
  if (name.find('\\') != std::string_view::npos) return translated_then_filled("Remove the character(s): {}", "\\");
  return std::nullopt;
}

// The path's last component and what comes before it ("a/b/c" -> "a/b", "c").
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // Without a slash the parent is empty, which ends the caller's climb after this component. "/a"
  // also gives an empty parent, and "a//b" gives the parent "a/", whose slash is trimmed on the
  // next call.
  if (slash == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The mode and the configured values that the texts share, read once per build so that all rows of
// a table agree.
struct Wording {
  bool desktop;
  std::string company;
  std::string app_name;
  std::string website;
  std::int64_t min_free_space_in_mb;
  std::string base_url;

  // The mode word of a row.
  std::string_view word(std::string_view gen4, std::string_view quarn_desktop) const {
    return desktop ? quarn_desktop : gen4;
  }
  // An empty anchor gives the plain help page; "size" gives the same address followed by "#size".
  std::string url(std::string_view anchor = {}) const {
    return anchor.empty() ? base_url : fmt::format("{}#{}", base_url, anchor);
  }
};

}  // namespace

ItemStatusReasonDetail::ItemStatusReasonDetail(ItemStatusFSSpecificReasonDetail standard_reason_detail,
                                               std::optional<ItemStatusFSSpecificReasonDetail> quarn_fs_reason_detail,
                                               std::optional<ItemStatusFSSpecificReasonDetail> local_fs_reason_detail,
                                               PathBasedDetailEnhancer path_based_detail_enhancer)
    : standard_(std::move(standard_reason_detail)),
      quarn_(std::move(quarn_fs_reason_detail)),
      local_(std::move(local_fs_reason_detail)),
      enhancer_(std::move(path_based_detail_enhancer)) {}

// Starts from the standard record and swaps in the adapter's own one if there is one, so an
// unknown adapter name still gets an answer. The enhancer runs last and receives the chosen
// record, which lets it change a part and keep the rest. Without a path it is skipped.
ItemStatusFSSpecificReasonDetail ItemStatusReasonDetail::get_reason_info(std::string_view fs_adapter_name,
                                                                         std::string_view path) const {
  const ItemStatusFSSpecificReasonDetail* record = &standard_;
  if (fs_adapter_name == kQuarnAdapterName && quarn_) record = &*quarn_;
  if (fs_adapter_name == kLocalAdapterName && local_) record = &*local_;
  if (!path.empty() && enhancer_) return enhancer_(fs_adapter_name, path, *record);
  return *record;
}

// Climbs from the last component towards the root and stops at the first name that has advice, so
// the user is told of the deepest problem first. For Quarn and "docs/ a/b.txt", "b.txt" passes,
// then " a" has a leading blank, and the advice is to rename that parent folder. For "docs/ b.txt"
// the leaf itself fails and the advice is to remove its leading blank.
ItemStatusFSSpecificReasonDetail unsupported_name_enhancer(std::string_view fs_adapter_name, std::string_view path,
                                                           const ItemStatusFSSpecificReasonDetail& generic_reason_tuple) {
  auto [parent, name] = split_path(path);
  bool is_leaf = true;
  while (!name.empty()) {
    if (std::optional<std::string> advice = advice_for_name(fs_adapter_name, name)) {
      // Only the long text is replaced; the title and the help link stay those of the generic
      // record.
      ItemStatusFSSpecificReasonDetail enhanced = generic_reason_tuple;
      enhanced.long_text = is_leaf ? std::move(*advice) : translated_then_filled("Rename the parent folder: {}", name);
      return enhanced;
    }
    is_leaf = false;
    // split_path returns its pair before the assignment starts, so passing parent and overwriting
    // it in one statement is sound. Both remain views into the caller's path, and nothing is
    // copied while climbing.
    std::tie(parent, name) = split_path(parent);
  }
  // Reached when no component has advice, or at once for a path of slashes only.
  return generic_reason_tuple;
}

// Touches the shared store, creating it if this is its first use, so a failed creation or a
// missing key throws from here. Texts are translated now and stored as finished strings; later
// changes to the settings do not alter a table already built.
ItemStatusReasonDetails build_item_status_reason_details(bool quarn_desktop_wording) {
  const Configuration& config = Configuration::get_shared_instance();
  // The values are matched to the fields by position. Several neighbours are strings, so a swapped
  // pair would compile and show the wrong name in the messages.
  const Wording w{quarn_desktop_wording,
                  config.get_string("client.company"),
                  config.get_string("client.app_name"),
                  config.get_string("client.company_website"),
                  config.get_int("local.min_free_space_in_mb"),
                  config.get_string("contact.url.problem_files")};
  const auto record = [&](std::string short_text, std::string long_text, std::string_view anchor) {
    return ItemStatusFSSpecificReasonDetail{std::move(short_text), std::move(long_text), w.url(anchor)};
  };
  const auto t = [](std::string_view text) { return L(text); };
  // Each word pair lists the GEN4 word first: a network error reads "Sync Failed" there and
  // "Action Failed" in the drive mode.
  const std::string_view Sync_Action = w.word("Sync", "Action");
  const std::string_view Sync_Update = w.word("Sync", "Update");

  ItemStatusReasonDetails details;
  const auto add = [&](std::string_view reason, ItemStatusReasonDetail detail) {
    details.emplace(std::string(reason), std::move(detail));
  };
  add("CANNOT_MAKE_COLLABORATED_SUBFOLDER_PRIVATE",
      ItemStatusReasonDetail(record(t("Collaborated Folder Could Not Be Moved"),
                                    t("Destination was not a collaborated folder. Move back"), "unmovable")));
  add("ITEM_DELETED",
      ItemStatusReasonDetail(record(filled_then_translated("Action Failed: File Was Deleted on {}", w.company),
                                    t("Make a local copy and delete the original file"), "deleted")));
  // The constructor takes the standard, Quarn and local records in that order. The nullopt holds
  // the Quarn place, so that adapter falls back to the standard text, and the last record reaches
  // only the local one.
  add("ITEM_LOCKED",
      ItemStatusReasonDetail(record(filled_then_translated("Action Failed: File Is Locked on {}", w.company),
                                    t("To perform this action the file must first be unlocked"), "lockquarn"),
                             std::nullopt,
                             record(t("Action Failed: File May Be Locked or in Use"),
                                    t("To perform this action the file must first be unlocked"), "lockedlocal")));
  add("ITEM_LOCKED_AGAINST_DOWNLOADS",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: File Download Restricted", Sync_Action),
                                    t("This file has been locked to prevent downloads"), "lockeddownloadquarn")));
  add("ITEM_NAME_IN_USE",
      ItemStatusReasonDetail(record(t("Rename File Failed: Name Is Already Taken"),
                                    t("Please choose a different file name for this file"), "usedname")));
  add("FOLDER_NOT_EMPTY",
      ItemStatusReasonDetail(record(t("Cannot Delete Folder With Un-synced Files"),
                                    t("Move files to another location and then delete folder"), "location")));
  // The empty anchor links this reason to the help page as a whole.
  add("FORBIDDEN_BY_PALISOR_POLICY",
      ItemStatusReasonDetail(record(t("Download Blocked"), t("File is classified and cannot be downloaded"), {})));
  add("FORBIDDEN_BY_UNKNOWN_POLICY",
      ItemStatusReasonDetail(record(t("Download Blocked"), t("File cannot be downloaded"), {})));
  // The two fillers are mixed on purpose: the title is looked up with the website already in it,
  // while the advice is looked up as a template and receives the application name afterwards.
  add("LEGACY_PACKAGE_DOWNLOAD_DISABLED",
      ItemStatusReasonDetail(record(filled_then_translated("Unable to {} Mac Package Created on {}",
                                                           w.word("Sync", "Download"), w.website),
                                    translated_then_filled("Re-upload Mac \"Package\" in {} to resolve", w.app_name),
                                    "legacyDownload")));
  add("PACKAGE_DOWNLOAD_DISABLED",
      ItemStatusReasonDetail(record(filled_then_translated("Unable to Download Mac Packages From {}", w.website),
                                    t("Mac Packages aren't yet supported"), "none")));
  add("NETWORK_ERROR",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: Network Error", Sync_Action),
                                    t("Please try again later when the network is connected"), "network_error")));
  add("PARENT_ITEM_UNSYNCED",
      ItemStatusReasonDetail(record(filled_then_translated("Sync Files Failed: Parent Folder Unsynced on {}", w.company),
                                    t("Mark parent folder for sync"), "parent_unsynced")));
  // The long text takes the mode word and the company, ending in "to sync to" or "to upload to"
  // and the company's name.
  add("PARENT_ITEM_DELETED",
      ItemStatusReasonDetail(record(filled_then_translated("Sync Files Failed: Folder Deleted on {}", w.company),
                                    filled_then_translated("Move files to another folder to {} to {}",
                                                           w.word("sync", "upload"), w.company),
                                    "parent")));
  {
    // The standard and Quarn records share these texts and differ only in the link: the Quarn one
    // jumps to a section. Since both named adapters have their own record, the standard one serves
    // other adapter names.
    const std::string short_text =
        filled_then_translated("Insufficient Permissions to {} File", w.word("Sync", "Upload"));
    const std::string long_text = t("You do not have permission to synchronize this file");
    add("PERMISSION_ERROR",
        ItemStatusReasonDetail(record(short_text, long_text, {}), record(short_text, long_text, "permission"),
                               record(filled_then_translated("{} File Failed: File May Be in Use",
                                                             w.word("Sync", "Download")),
                                      t("File may be in use by another app. Try again later"), "locked")));
  }
  {
    // The same layout as for permissions, but the local record reports a full disk, not an account
    // quota. The configured minimum is formatted into the sentence before the lookup, so another
    // limit means another text to look up.
    const std::string short_text = filled_then_translated("{} Failed: {} Quota Exceeded", Sync_Action, w.company);
    const std::string long_text = t("Please check with the folder owner about quota limits");
    add("QUOTA_EXCEEDED",
        ItemStatusReasonDetail(record(short_text, long_text, {}), record(short_text, long_text, "quota"),
                               record(filled_then_translated("{} Failed: Insufficient Free Disk Space", Sync_Action),
                                      filled_then_translated("You need more than {}MB of free disk space to {}",
                                                             w.min_free_space_in_mb, w.word("sync", "download")),
                                      "lowspace")));
  }
  add("RETRY_AFTER",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: {} Service Is Busy", Sync_Action, w.company),
                                    filled_then_translated("{} will automatically retry in a few minutes", w.app_name),
                                    "serverbusy")));
  add("SYNC_TEMP_FOLDER_CREATE_FAILURE",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: Unable to Create Temp Folder", Sync_Action),
                                    t("Verify you have sufficient permissions on your system"), "quarntempfolder")));
  add("TOO_LARGE",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: File Size Exceeded", Sync_Action),
                                    t("Please check with the folder owner about size limits"), "size")));
  // Both directions share their texts and differ only in the anchor. std::pair deduces plain
  // character pointers from the literals, which gives the two elements the one type that the list
  // needs.
  for (const auto& [reason, anchor] : {std::pair{"TRANSITION_FOLDER_TO_PACKAGE_NOT_ALLOWED", "folder_transition"},
                                       std::pair{"TRANSITION_PACKAGE_TO_FOLDER_NOT_ALLOWED", "package_transition"}}) {
    add(reason, ItemStatusReasonDetail(record(filled_then_translated("Unable to {} Mac Package File", Sync_Update),
                                              t("Click '?' for information on how to resolve this issue"), anchor)));
  }
  add("UNKNOWN",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: Unexpected Error", Sync_Action),
                                    filled_then_translated("Restart {}. If problem persists, contact {} support",
                                                           w.app_name, w.company),
                                    "unknown")));
  // The two empty places lead to the fourth parameter. Both adapters start from this record, and
  // its general advice stands whenever no path is given or no name in the path has advice.
  add("UNSUPPORTED_NAME",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: Unsupported Name", Sync_Action),
                                    t("Rename the file or folder to resolve the issue"), "name"),
                             std::nullopt, std::nullopt, unsupported_name_enhancer));
  add("UNSUPPORTED_TYPE",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: Unsupported File Type", Sync_Action),
                                    filled_then_translated("Use {} website to manage this file type", w.website),
                                    "filetype")));
  add("WEB_ONLY_DOCUMENT",
      ItemStatusReasonDetail(record(filled_then_translated("Unable to {} Web Document File", Sync_Update),
                                    filled_then_translated("Use {} website to manage this file type", w.website),
                                    "filetype")));
  add("LINK_OR_ALIAS",
      ItemStatusReasonDetail(record(filled_then_translated("{} Failed: Hard Link or Another Disk", Sync_Action),
                                    t("Files with more than one name and disks mounted in the folder do not sync"),
                                    "link")));
  add("ACCESS_EXCEPTION_EKM",
      ItemStatusReasonDetail(record(t("Action Failed: Administrator Restricted"),
                                    t("Your admin has disabled moving and copying these files"), "ekm")));
  add("DEPENDENCY_FAILED",
      ItemStatusReasonDetail(record(t("Dependency Failure: Issue With Another Item"),
                                    t("Issue should resolve when the other item issue is fixed"), "blocked")));
  return details;
}

// Keeps one table per wording, each built on the first call made in its mode. The mode is read on
// every call, so the wording follows SYNC_MODE even if it changes. Concurrent first callers wait
// for a single build; if that build throws, the flag stays unset and the next call tries again.
// The returned reference stays valid because a finished table is not replaced.
const ItemStatusReasonDetails& item_status_reason_details() {
  static std::once_flag gen4_once, quarn_desktop_once;
  static std::optional<ItemStatusReasonDetails> gen4, quarn_desktop;
  if (Environment::is_quarn_desktop()) {
    std::call_once(quarn_desktop_once, [] { quarn_desktop = build_item_status_reason_details(true); });
    return *quarn_desktop;
  }
  std::call_once(gen4_once, [] { gen4 = build_item_status_reason_details(false); });
  return *gen4;
}

}  // namespace quarn
