/*
 * Turns the typed request structs into the JSON bodies sent to the service. Folder,
 * file-information and preflight bodies are chained through ItemForm, which drops most empty
 * values, while user and upload bodies test only whether a field is set, so false, zero and empty
 * text survive there. Both shared-link expiries and upload times end in the same UTC formatter.
 */
#include "quarnsdk_internal/api_requests.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace quarn {
namespace {

// A JSON value counts as false when it is null, false, zero, or an empty string, array or object.
// Text is judged by length alone, so a folder named "0" keeps its name.
bool is_truthy(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();  // json::empty() is for containers
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string iso_utc(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // The "+00:00" in the format below is literal text, true only because gmtime_r breaks the time
  // down in UTC; a local-time call would mislabel the result.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}

// The item form, key by key.
class ItemForm {
 public:
  template <typename T>
  ItemForm& plain(const char* key, const std::optional<T>& value) {
    // Being set is not enough here: a preflight with size 0 gets no "size" key.
    if (value && is_truthy(nlohmann::json(*value))) body_[key] = *value;
    return *this;
  }
  ItemForm& parent(const std::optional<std::string>& id) {
    if (id) body_["parent"] = {{"id", *id}};
    return *this;
  }
  ItemForm& as_given(const char* key, const std::optional<nlohmann::json>& value) {
    if (value) body_[key] = *value;
    return *this;
  }
  // The whole link goes in first so that the single keys refine it: {"access":"open"} with access
  // "company" ends as "company".
  ItemForm& shared_link(const std::optional<nlohmann::json>& shared_link,
                        const std::optional<nlohmann::json>& access, const std::optional<UnsharedAt>& unshared_at,
                        const std::optional<bool>& downloadable, const std::optional<bool>& previewable) {
    as_given("shared_link", shared_link);
    auto link = [this]() -> nlohmann::json& {
      nlohmann::json& l = body_["shared_link"];
      // A null or text link is replaced by an object once a single key needs it, because indexing
      // text by key throws. Without single keys it stays as given.
      if (!l.is_object()) l = nlohmann::json::object();
      return l;
    };
    if (access) link()["access"] = *access;
    if (unshared_at) {
      // Three cases: an unset optional writes no key, the null alternative makes get_if return a
      // null pointer and writes JSON null, and a time writes text.
      const auto* time = std::get_if<std::chrono::system_clock::time_point>(&*unshared_at);
      link()["unshared_at"] = time ? nlohmann::json(iso_utc(*time)) : nlohmann::json(nullptr);
    }
    // Only presence is tested, so an explicit false is sent.
    if (downloadable) link()["permissions"]["download"] = *downloadable;
    if (previewable) link()["permissions"]["preview"] = *previewable;
    return *this;
  }
  // Empties the form, so it must be the last call of a chain.
  nlohmann::json done() { return std::move(body_); }

 private:
  // Starts as an object so that a request with nothing set serialises to {} rather than null.
  nlohmann::json body_ = nlohmann::json::object();
};

template <typename T>
void set_if(nlohmann::json& body, const char* key, const std::optional<T>& value) {
  if (value) body[key] = *value;
}

}  // namespace

std::string upload_time_text(double seconds_since_epoch) {
  // Years 1 to 9999, as a calendar time can name them.
  constexpr double kEarliest = -62135596800.0;
  constexpr double kLatest = 253402300799.0;
  // NaN compares false with both bounds, so only the isfinite test stops it.
  if (!std::isfinite(seconds_since_epoch) || seconds_since_epoch < kEarliest || seconds_since_epoch > kLatest) {
    return "non-formatted-time-string";
  }
  // Rounds down, also before 1970: -0.5 becomes -1, giving 23:59:59 on 31 December 1969, where a
  // plain cast would give 0.
  const auto seconds = static_cast<std::int64_t>(std::floor(seconds_since_epoch));
  return iso_utc(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

nlohmann::json FolderRequest::to_json() const {
  return ItemForm()
      .plain("name", name)
      .parent(parent_id)
      .shared_link(shared_link, shared_link_access, unshared_at, shared_link_downloadable, shared_link_previewable)
      .plain("marked_for_sync", marked_for_sync)
      .plain("sync_state", sync_state)
      .done();
}

nlohmann::json FileInfoRequest::to_json() const {
  return ItemForm()
      .plain("name", name)
      .parent(parent_id)
      .plain("description", description)
      .shared_link(shared_link, shared_link_access, unshared_at, shared_link_downloadable, shared_link_previewable)
      .as_given("lock", lock)
      .done();
}

nlohmann::json FilePreflightRequest::to_json() const {
  return ItemForm().parent(parent_id).plain("name", name).plain("size", size).plain("unreachable_hosts", unreachable_hosts).done();
}

nlohmann::json CollabRequest::to_json() const {
  // Lists of key-value pairs become JSON objects; all three keys are written even when their texts
  // are empty.
  return {{"item", {{"id", folder_id}, {"type", "folder"}}},
          {"accessible_by", {{"login", accessible_by}, {"type", "user"}}},
          {"role", role}};
}

nlohmann::json UserRequest::to_json() const {
  nlohmann::json body = nlohmann::json::object();
  set_if(body, "login", login);
  set_if(body, "name", name);
  set_if(body, "role", role);
  set_if(body, "language", language);
  set_if(body, "is_sync_enabled", is_sync_enabled);
  set_if(body, "job_title", job_title);
  set_if(body, "phone", phone);
  set_if(body, "address", address);
  set_if(body, "space_amount", space_amount);
  set_if(body, "tracking_codes", tracking_codes);
  set_if(body, "see_managed_users", see_managed_users);
  set_if(body, "status", status);
  set_if(body, "is_exempt_from_device_limits", is_exempt_from_device_limits);
  set_if(body, "is_exempt_from_login_verification", is_exempt_from_login_verification);
  return body;
}

nlohmann::json FileContentRequest::metadata() const {
  nlohmann::json body = nlohmann::json::object();
  if (parent_id) body["parent"] = {{"id", *parent_id}};
  set_if(body, "name", name);
  set_if(body, "is_package", is_package);
  // A time that cannot be formatted still produces the key, holding the fallback text.
  if (content_created_at) body["content_created_at"] = upload_time_text(*content_created_at);
  if (content_modified_at) body["content_modified_at"] = upload_time_text(*content_modified_at);
  return body;
}

}  // namespace quarn
