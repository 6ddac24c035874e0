/*
 * Turns a local path into a web address and opens it in the browser. The look-up yields the cloud
 * ids, the ids and the item type select the form of the address, and a missing id ends in a
 * notification instead of an address. view_on_quarn records its metric in both cases and opens the
 * browser only when there is an address.
 */
#include "app/ui/open_on_quarn.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "app/ui/ui_notifications.h"
#include "conf/configuration.h"
#include "desktop_utils/log/log.h"
#include "os/text.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"
#include "util/network/url_query.h"
#include "util/notification_center.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

constexpr std::string_view kNoteExtension = ".ravazezor";

std::string web_home_page() {
  const std::optional<std::string> stored = get_preference(PreferenceKey::QUARN_HOMEPAGE).text();
  // An empty stored value counts as unset, so the configured default is used.
  if (stored && !stored->empty()) return *stored;
  return Configuration::get_shared_instance().get_string("contact.url.quarn_default_homepage");
}

bool is_note(const std::string& sys_path) {
  const std::string lower = os::ascii_lower(sys_path);
  // The size test comes first because the subtraction would wrap around for a shorter path.
  // "a.ravazezor" has 11 characters, so its last 10 are compared, from offset 1.
  return lower.size() >= kNoteExtension.size() &&
         lower.compare(lower.size() - kNoteExtension.size(), kNoteExtension.size(), kNoteExtension) == 0;
}

}  // namespace

std::string base_name_of(const std::string& sys_path) {
  std::filesystem::path path(sys_path);
  // A trailing separator leaves no file name: "/home/Docs/" becomes "/home/Docs" and gives "Docs".
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

OpenOnQuarn::OpenOnQuarn(std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider,
                         std::string metric_module)
    : local_items_info_provider_(std::move(local_items_info_provider)), metric_module_(std::move(metric_module)) {}

LocalItemInfo OpenOnQuarn::get_item_info_for_local_sys_path(const std::string& sys_path) const {
  return local_items_info_provider_->item_info_for_local_sys_path(sys_path);
}

std::optional<std::string> OpenOnQuarn::get_quarn_item_webapp_url(const std::string& sys_path) const {
  LocalItemInfo info;
  try {
    info = get_item_info_for_local_sys_path(sys_path);
  } catch (const std::runtime_error& error) {
    // Asked before syncing started (a hand-over during sign-in): no item can be looked up yet.
    QLOG_WARNING("Cannot look up {} yet: {}", sys_path, error.what());
  }
  // After a failed look-up info still has no ids and ends here too. Both ids are required even for
  // a folder, whose address uses only its own.
  if (!info.opposite_fs_id || !info.opposite_fs_parent_id) {
    QLOG_ERROR("Cannot construct valid url for {} with quarn_item_id:{} and quarn_file_parent_id:{}", sys_path,
               info.opposite_fs_id.value_or("None"), info.opposite_fs_parent_id.value_or("None"));
    NotificationCenter::get_shared_instance().notify(CannotConstructWebAppURLNotification(base_name_of(sys_path)));
    return std::nullopt;
  }
  // The formats below put no separator after the home address, so it must end with "/".
  const std::string home = web_home_page();
  if (info.item_type == ItemType::FILE) {
    if (is_note(sys_path)) return fmt::format("{}notes/{}", home, *info.opposite_fs_id);
    return fmt::format("{}files/0/f/{}/1/f_{}", home, *info.opposite_fs_parent_id, *info.opposite_fs_id);
  }
  // The name is one path segment of the address: "#", "?", "%" and blanks must not end or bend it.
  return fmt::format("{}files/0/f/{}/{}", home, *info.opposite_fs_id, percent_encode(base_name_of(sys_path)));
}

void OpenOnQuarn::view_on_quarn(const std::string& sys_path) {
  const std::optional<std::string> url = get_quarn_item_webapp_url(sys_path);
  AppMetric metric;
  metric.metric_type = "view_on_quarn";
  metric.module = metric_module_;
  // A null url in the metric marks a request that gave no address.
  metric.key_values = {{"path", sys_path}, {"url", url ? nlohmann::json(*url) : nlohmann::json(nullptr)}};
  record_app_metric(metric);
  if (url) open_url_in_browser(*url);
}

}  // namespace quarn::ui
