// The texts shown for each item status reason: a short title, a longer advice line and a help link,
// with records of their own for failures on the cloud side ("Quarn") or the local side ("Local")
// where the advice differs, and a path-based enhancer for unsupported names.
//
// The details are built in two wordings, one per run mode: the mirror mode's (`GEN4`) and the
// drive mode's (`QUARN_DESKTOP`); `item_status_reason_details()` gives the run mode's. Texts name
// the company, the application and the web site from the configuration (`client.company`,
// `client.app_name`, `client.company_website`), the free-space minimum from
// `local.min_free_space_in_mb`, and pass through the message catalogue (`L`) once their values are
// filled in (the few texts whose values are names of the user's items are looked up first and
// filled afterwards). Help links are `contact.url.problem_files` followed by "#" and the row's
// anchor.
//
// Reasons are keyed by their names (the values of `ItemStatusReason`); a reason without a row is
// shown with the UNKNOWN texts by its callers. Built once per wording on first use, then only
// read; any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct ItemStatusFSSpecificReasonDetail {
  std::string short_text;
  std::string long_text;
  std::string url;

  bool operator==(const ItemStatusFSSpecificReasonDetail&) const = default;
};

// (file-system adapter name, path relative to the sync root, record) -> the record to show.
using PathBasedDetailEnhancer = std::function<ItemStatusFSSpecificReasonDetail(
    std::string_view fs_adapter_name, std::string_view path, const ItemStatusFSSpecificReasonDetail& record)>;

class ItemStatusReasonDetail {
 public:
  explicit ItemStatusReasonDetail(ItemStatusFSSpecificReasonDetail standard_reason_detail,
                                  std::optional<ItemStatusFSSpecificReasonDetail> quarn_fs_reason_detail = std::nullopt,
                                  std::optional<ItemStatusFSSpecificReasonDetail> local_fs_reason_detail = std::nullopt,
                                  PathBasedDetailEnhancer path_based_detail_enhancer = {});

  // The record of the adapter ("Local", "Quarn"; the standard one for another or an empty name, and
  // for an adapter without a record of its own), passed through the enhancer when a path is given.
  ItemStatusFSSpecificReasonDetail get_reason_info(std::string_view fs_adapter_name = {},
                                                   std::string_view path = {}) const;

  const ItemStatusFSSpecificReasonDetail& standard_reason_detail() const { return standard_; }

 private:
  ItemStatusFSSpecificReasonDetail standard_;
  std::optional<ItemStatusFSSpecificReasonDetail> quarn_;
  std::optional<ItemStatusFSSpecificReasonDetail> local_;
  PathBasedDetailEnhancer enhancer_;
};

// The enhancer of UNSUPPORTED_NAME: finds the offending name on the path, leaf first, and gives
// advice about it: on the cloud side white space at the beginning or end of a name; on any side a
// backslash. When the offending name is an ancestor folder's, the advice is to rename that folder.
// No offending name: the record as given. (Linux names may hold the characters that Windows names
// may not, so the local side has no character rule of its own, as on the Mac.)
ItemStatusFSSpecificReasonDetail unsupported_name_enhancer(std::string_view fs_adapter_name, std::string_view path,
                                                           const ItemStatusFSSpecificReasonDetail& generic_reason_tuple);

using ItemStatusReasonDetails = std::map<std::string, ItemStatusReasonDetail, std::less<>>;

// The details in one wording, from the configuration as it is now.
ItemStatusReasonDetails build_item_status_reason_details(bool quarn_desktop_wording);

// The details of the run mode (`Environment::is_quarn_desktop()`).
const ItemStatusReasonDetails& item_status_reason_details();

}  // namespace quarn
