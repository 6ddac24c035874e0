// Opening a synced item's page in the service's web application, in the user's default browser.
// The address is built from the item's cloud id, its parent's cloud id and the user's web home page
// (preference QUARN_HOMEPAGE, else `contact.url.quarn_default_homepage`):
//
//   a note document ("*.ravazezor", any case)  <home>notes/<id>
//   another file                               <home>files/0/f/<parent id>/1/f_<id>
//   a folder                                   <home>files/0/f/<id>/<percent-encoded name>
//
// An item without a cloud id (not synced yet, ignored, outside the sync folder), or a question
// asked before the application gave the items info provider its controller, posts
// CannotConstructWebAppURLNotification with the base name and opens nothing.
//
// The base of the context-menu actions (ContextMenuBehavior), which share the item look-up. Keeps
// no state between calls; any thread (a "ContextMenu-" worker, the UI thread).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/local_items_info_provider.h"

namespace quarn::ui {

class OpenOnQuarn {
 public:
  // `metric_module`: the module under which the "view_on_quarn" metric is recorded.
  explicit OpenOnQuarn(std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider,
                       std::string metric_module = "open_on_quarn");
  virtual ~OpenOnQuarn() = default;
  OpenOnQuarn(const OpenOnQuarn&) = delete;
  OpenOnQuarn& operator=(const OpenOnQuarn&) = delete;

  void view_on_quarn(const std::string& sys_path);

  // The item's web address, or none (then the notification is posted and the error logged).
  std::optional<std::string> get_quarn_item_webapp_url(const std::string& sys_path) const;

 protected:
  LocalItemInfo get_item_info_for_local_sys_path(const std::string& sys_path) const;

 private:
  std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider_;
  std::string metric_module_;
};

// The base name of a local path ("" for the root).
std::string base_name_of(const std::string& sys_path);

}  // namespace quarn::ui
