// Application endpoints: versions and update packages, the application settings with the JWT
// key of the log uploader, and the metrics collector.
#include <stdexcept>

#include "local_service/jwt.h"
#include "local_service/local_service_impl.h"
#include "local_service/util.h"

namespace quarn::local_service {

// Returns the whole stored document and, on first use, makes it: a signing key, an enterprise and
// the default block. It takes no lock itself. Callers hold the mutex across the call, since two
// first calls at once could each make a key and an enterprise.
nlohmann::json LocalService::Impl::stored_application_settings() {
  nlohmann::json stored = state->app_data().app_settings();
  if (stored.contains("settings")) return stored;
  SigningKey key = make_signing_key();
  Id enterprise = state->accounts().add_enterprise("Quarn Diagnostics");
  nlohmann::json defaults = {{"jwt_key_kid", key.key_id},
                             {"jwt_private_key", key.private_key_pem},
                             {"jwt_private_key_passphrase", key.passphrase},
                             {"jwt_assertion", {{"quarn_sub_type", "enterprise"}, {"sub", std::to_string(enterprise)}}}};
  // Only "settings" is returned to clients. The key id and public key sit beside it, so they stay
  // in the store.
  stored = {{"settings", {{"client_settings_v1", {{"default", defaults}}}}},
            {"jwt_key_id", key.key_id},
            {"jwt_public_key", key.public_key_pem}};
  state->app_data().set_app_settings(stored);
  return stored;
}

void LocalService::Impl::add_application_routes() {
  routes.add("GET", "/2.0/apps/me/versions", true, [this](Call& call) {
    call.send(HttpResponse::json(200, state->app_data().versions_json(call.request.param("version_after").value_or(""),
                                                           call.request.param("platform").value_or(""))));
  });

  routes.add("GET", "/_downloads/{}", false, [this](Call& call) {
    // Only the pointer is copied under the lock. The transfer then runs without it, and keeps its
    // bytes even if the name is given a new package meanwhile.
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard lock(mutex);
      auto it = downloads.find(call.params[0]);
      if (it != downloads.end()) bytes = it->second;
    }
    if (!bytes) throw ApiError(404, "not_found", "No such package");
    call.send(HttpResponse::stream(200, "application/octet-stream", text_source(std::move(bytes))));
  });

  // The settings hand every client the key its log uploader signs in with, and the blocks that
  // override the defaults per client id.
  routes.add("GET", "/2.0/apps/me/settings", true, [this](Call& call) {
    std::lock_guard lock(mutex);
    call.send(HttpResponse::json(200, stored_application_settings()["settings"]));
  });

  routes.add("POST", "/index.php", false, [this](Call& call) {
    if (call.request.param("rm").value_or("") != "quarn_gen204_sync_record") {
      throw ApiError(404, "not_found", "Not Found");
    }
    std::string body = call.request.body;
    auto encoding = call.request.header("Content-Encoding");
    if (encoding && iequals(*encoding, "gzip")) {
      std::optional<std::string> inflated;
      try {
        // The limit applies to the inflated size, as a small gzip body can grow far beyond what
        // was received. Going over it arrives as length_error and gives 413, while an empty result
        // means bad gzip and gives 400.
        inflated = gunzip(body, options.max_metrics_body);
      } catch (const std::length_error&) {
        return call.send(HttpResponse::text(413, "text/plain", "the inflated body is too large"));
      }
      if (!inflated) return call.send(HttpResponse::text(400, "text/plain", "bad gzip body"));
      body = std::move(*inflated);
    }
    nlohmann::json batch;
    try {
      batch = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
      return call.send(HttpResponse::text(400, "text/plain", "bad JSON body"));
    }
    if (!batch.is_array()) return call.send(HttpResponse::text(400, "text/plain", "expected a JSON array"));
    {
      // Parsing is done by now, so the lock covers just the append. Each batch stays one element:
      // two posts of [1,2] and [3] are kept as [[1,2],[3]].
      std::lock_guard lock(mutex);
      metrics.push_back(std::move(batch));
    }
    call.send(HttpResponse::text(200, "text/plain", ""));
  });
}

void LocalService::set_client_settings(const std::string& client_id, nlohmann::json overrides) {
  impl_->set_client_settings(client_id, std::move(overrides));
}

// Changes one block of the client settings. For "default" the overrides are merged in and null is
// refused; for another id they replace its block, and null removes it.
void LocalService::Impl::set_client_settings(const std::string& client_id, nlohmann::json overrides) {
  if (client_id.empty()) throw std::invalid_argument("set_client_settings needs a client id");
  if (!overrides.is_object() && !overrides.is_null()) {
    throw std::invalid_argument("client settings must be a JSON object or null");
  }
  // Held from the read to the store, so that two changes at once cannot lose one of them.
  std::lock_guard lock(mutex);
  nlohmann::json stored = stored_application_settings();
  // Refers into the local copy, so a throw below leaves the stored settings as they were.
  nlohmann::json& blocks = stored["settings"]["client_settings_v1"];
  if (client_id == "default") {
    if (overrides.is_null()) throw std::invalid_argument("the default settings cannot be removed");
    // Merges top-level keys only: {"a":1,"b":2} updated with {"b":3} gives {"a":1,"b":3}, but a
    // nested object such as "jwt_assertion" is replaced whole.
    blocks["default"].update(overrides);
  } else if (overrides.is_null()) {
    // Erasing an id that has no block changes nothing and is no error.
    blocks.erase(client_id);
  } else {
    blocks[client_id] = std::move(overrides);
  }
  state->app_data().set_app_settings(std::move(stored));
}

nlohmann::json LocalService::application_settings() {
  std::lock_guard lock(impl_->mutex);
  return impl_->stored_application_settings()["settings"];
}

}  // namespace quarn::local_service
