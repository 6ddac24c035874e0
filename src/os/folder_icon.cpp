/*
 * Reads, sets and clears one GIO metadata attribute on a folder. Both entry points build a `GFile`
 * from the path, make one synchronous GIO call and pass `NOFOLLOW_SYMLINKS`, so a link is handled
 * as itself. GIO objects are released by smart pointers, while a `GError` is released through
 * `take_message`.
 */
#include "os/folder_icon.h"

#include <gio/gio.h>

#include <memory>

namespace quarn::os {

namespace {

constexpr const char* kCustomIcon = "metadata::custom-icon";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using FilePtr = std::unique_ptr<GFile, GObjectUnref>;
using InfoPtr = std::unique_ptr<GFileInfo, GObjectUnref>;

// Takes ownership of `error`: the text is copied out before the error is freed, so the pointer
// must not be used afterwards. Null is accepted.
std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace

std::string set_folder_custom_icon(const std::string& folder_sys_path, const std::optional<std::string>& icon_uri) {
  FilePtr folder(g_file_new_for_path(folder_sys_path.c_str()));
  GError* error = nullptr;
  gboolean done = icon_uri
                      ? g_file_set_attribute_string(folder.get(), kCustomIcon, icon_uri->c_str(),
                                                    G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error)
                      // An attribute of type "invalid" removes it.
                      : g_file_set_attribute(folder.get(), kCustomIcon, G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                                             G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error);
  return done ? std::string() : take_message(error);
}

std::optional<std::string> folder_custom_icon(const std::string& folder_sys_path) {
  FilePtr folder(g_file_new_for_path(folder_sys_path.c_str()));
  GError* error = nullptr;
  InfoPtr info(g_file_query_info(folder.get(), kCustomIcon, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, &error));
  if (!info) {
    // Called only to free the error; the text is dropped.
    take_message(error);
    return std::nullopt;
  }
  const char* uri = g_file_info_get_attribute_string(info.get(), kCustomIcon);
  // The query can succeed on a folder without the attribute, which then reads as null.
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

}  // namespace quarn::os
