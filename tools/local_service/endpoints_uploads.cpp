// The upload host: preflight checks (OPTIONS) and multipart uploads of new files and versions.
#include "local_service/local_service_impl.h"
#include "local_service/multipart.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

struct UploadBody {
  nlohmann::json metadata;
  UploadRequest contents;
};

std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// Reads the exact framing: the metadata part first, then the file part.
UploadBody read_upload(const HttpRequest& request) {
  auto result = parse_multipart(request.header("Content-Type").value_or(""), request.body);
  if (!result.error.empty()) throw ApiError(400, "bad_request", "Malformed multipart body: " + result.error);
  int metadata = -1, file = -1;
  for (std::size_t i = 0; i < result.parts.size(); ++i) {
    const auto& name = result.parts[i].name;
    if ((name == "metadata" || name == "attributes") && metadata < 0) metadata = static_cast<int>(i);
    if (name == "file" && file < 0) file = static_cast<int>(i);
  }
  if (metadata < 0) throw ApiError(400, "bad_request", "The upload has no metadata part");
  if (file < 0) throw ApiError(400, "bad_request", "The upload has no file part");
  if (metadata > file) throw ApiError(400, "bad_request", "The metadata part must come before the file part");
  UploadBody out;
  try {
    out.metadata = nlohmann::json::parse(result.parts[static_cast<std::size_t>(metadata)].data);
  } catch (const nlohmann::json::exception&) {
    throw ApiError(400, "bad_request", "The metadata part is not JSON");
  }
  if (!out.metadata.is_object()) throw ApiError(400, "bad_request", "The metadata part is not a JSON object");
  out.contents.content = std::move(result.parts[static_cast<std::size_t>(file)].data);
  out.contents.content_sha1 = request.header("Content-MD5");
  out.contents.content_created_at = text_member(out.metadata, "content_created_at");
  out.contents.content_modified_at = text_member(out.metadata, "content_modified_at");
  if (out.metadata.contains("is_package") && out.metadata["is_package"].is_boolean()) {
    out.contents.is_package = out.metadata["is_package"].get<bool>();
  }
  return out;
}

Id parent_of(const nlohmann::json& body) {
  if (!body.contains("parent") || !body["parent"].is_object() || !body["parent"].contains("id")) {
    throw ApiError(400, "bad_request", "parent.id is required");
  }
  const auto& id = body["parent"]["id"];
  return id.is_string() ? parse_id(id.get<std::string>()) : id.get<Id>();
}

std::string required_name(const nlohmann::json& body) {
  auto name = text_member(body, "name");
  if (!name) throw ApiError(400, "bad_request", "name is required");
  return *name;
}

std::int64_t size_of(const nlohmann::json& body) {
  if (!body.contains("size")) return 0;
  if (!body["size"].is_number_integer()) throw ApiError(400, "bad_request", "size must be an integer");
  return body["size"].get<std::int64_t>();
}

}  // namespace

void LocalService::Impl::add_upload_routes() {
  routes.add("OPTIONS", "/2.0/files/content", true, [this](Call& call) {
    auto body = call.json_body();
    state->preflight_new_file(call.user(), parent_of(body), required_name(body), size_of(body),
                              call.preconditions());
    std::string token = random_token(24);
    call.send(HttpResponse::json(
        200, {{"upload_url", base_url() + "api/2.0/files/content?upload_session=" + token}, {"upload_token", token}}));
  });
  routes.add("OPTIONS", "/2.0/files/{}/content", true, [this](Call& call) {
    auto body = call.json_body();
    Id file = call.param_id(0);
    state->preflight_new_version(call.user(), file, text_member(body, "name"), size_of(body),
                                 call.if_match(), call.preconditions());
    std::string token = random_token(24);
    call.send(HttpResponse::json(200, {{"upload_url", base_url() + "api/2.0/files/" + std::to_string(file) +
                                                          "/content?upload_session=" + token},
                                       {"upload_token", token}}));
  });
  routes.add("POST", "/api/2.0/files/content", true, [this](Call& call) {
    UploadBody upload = read_upload(call.request);
    call.send(HttpResponse::json(201, state->upload_new_file(call.user(), parent_of(upload.metadata),
                                                             required_name(upload.metadata), upload.contents,
                                                             call.preconditions())));
  });
  routes.add("POST", "/api/2.0/files/{}/content", true, [this](Call& call) {
    UploadBody upload = read_upload(call.request);
    call.send(HttpResponse::json(
        201, state->upload_new_version(call.user(), call.param_id(0), text_member(upload.metadata, "name"),
                                       upload.contents, call.if_match(), call.preconditions())));
  });
}

}  // namespace quarn::local_service
