// The upload host: preflight checks (OPTIONS) and multipart uploads of new files and versions. A
// passed preflight hands out an upload address with a session that one upload may use.
// An upload's body is read as it arrives: the metadata part is kept, the file part is written to
// a staged content and hashed on the way, so the state's lock is taken only once it is all in.
#include "local_service/local_service_impl.h"
#include "local_service/multipart.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// Room in an upload's body beyond its content: the framing and the metadata part.
constexpr std::uint64_t kMultipartSlack = 2u << 20;
constexpr std::size_t kMaxMetadata = 1u << 20;

// The body of one upload as it arrives. Parts other than the first metadata and file parts are
// dropped. Used by one connection's thread, then by the handler.
class UploadBody : public BodySink {
 public:
  UploadBody(const std::string& content_type, ContentStore& store, std::uint64_t expected_size)
      : reader_(content_type,
                [this, &store, expected_size](const MultipartPart& part) -> MultipartReader::DataSink {
                  const int index = static_cast<int>(reader_.result().parts.size());
                  if ((part.name == "metadata" || part.name == "attributes") && metadata_ < 0) {
                    metadata_ = index;
                    return {};  // kept
                  }
                  if (part.name == "file" && file_ < 0) {
                    file_ = index;
                    content_ = store.stage(expected_size);
                    return [this](std::string_view bytes) { content_->append(bytes); };
                  }
                  return [](std::string_view) {};
                },
                kMaxMetadata) {}

  void write(std::string_view bytes) override { reader_.feed(bytes); }
  void finish() override {
    reader_.finish();
    if (content_ && reader_.result().error.empty()) content_->finish();
  }

  const MultipartResult& result() const { return reader_.result(); }
  int metadata_index() const { return metadata_; }
  int file_index() const { return file_; }
  std::shared_ptr<StagedContent> take_content() { return std::move(content_); }

 private:
  MultipartReader reader_;
  int metadata_ = -1;
  int file_ = -1;
  std::shared_ptr<StagedContent> content_;
};

// The body of an upload whose token is no good: read and dropped (the request then hears 401).
class DrainedBody : public BodySink {
 public:
  void write(std::string_view) override {}
  void finish() override {}
};

struct UploadBodyData {
  nlohmann::json metadata;
  UploadRequest contents;
};

std::optional<std::string> text_member(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// Reads the exact framing: the metadata part first, then the file part.
UploadBodyData read_upload(const HttpRequest& request) {
  auto* body = dynamic_cast<UploadBody*>(request.body_sink.get());
  if (!body) throw std::logic_error("an upload whose body was not taken as an upload");
  const auto& result = body->result();
  if (!result.error.empty()) throw ApiError(400, "bad_request", "Malformed multipart body: " + result.error);
  const int metadata = body->metadata_index(), file = body->file_index();
  if (metadata < 0) throw ApiError(400, "bad_request", "The upload has no metadata part");
  if (file < 0) throw ApiError(400, "bad_request", "The upload has no file part");
  if (metadata > file) throw ApiError(400, "bad_request", "The metadata part must come before the file part");
  UploadBodyData out;
  try {
    out.metadata = nlohmann::json::parse(result.parts[static_cast<std::size_t>(metadata)].data);
  } catch (const nlohmann::json::exception&) {
    throw ApiError(400, "bad_request", "The metadata part is not JSON");
  }
  if (!out.metadata.is_object()) throw ApiError(400, "bad_request", "The metadata part is not a JSON object");
  out.contents.content = body->take_content();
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
  auto size = body["size"].get<std::int64_t>();
  if (size < 0) throw ApiError(400, "bad_request", "size must not be negative");
  return size;
}

}  // namespace

// An upload to an address a preflight handed out takes its session: it must be one handed out for
// this upload and not used before (404 otherwise). An upload without a session is taken as it is.
static void take_upload_session(LocalService::Impl& impl, const HttpRequest& request, const std::string& target) {
  const auto token = request.param("upload_session");
  if (!token) return;
  std::lock_guard lock(impl.mutex);
  const auto found = impl.upload_sessions.find(*token);
  if (found == impl.upload_sessions.end() || found->second != target) {
    throw ApiError(404, "not_found", "The upload session is unknown or was used");
  }
  impl.upload_sessions.erase(found);
}

void LocalService::Impl::add_upload_routes() {
  routes.add("OPTIONS", "/2.0/files/content", true, [this](Call& call) {
    auto body = call.json_body();
    state->items().preflight_new_file(call.user(), parent_of(body), required_name(body), size_of(body),
                              call.preconditions());
    std::string token = random_token(24);
    {
      std::lock_guard lock(mutex);
      upload_sessions[token] = "new";
    }
    call.send(HttpResponse::json(
        200, {{"upload_url", handed_out_upload_base() + "api/2.0/files/content?upload_session=" + token},
              {"upload_token", token}}));
  });
  routes.add("OPTIONS", "/2.0/files/{}/content", true, [this](Call& call) {
    auto body = call.json_body();
    Id file = call.param_id(0);
    state->items().preflight_new_version(call.user(), file, text_member(body, "name"), size_of(body),
                                 call.if_match(), call.preconditions());
    std::string token = random_token(24);
    {
      std::lock_guard lock(mutex);
      upload_sessions[token] = std::to_string(file);
    }
    call.send(HttpResponse::json(200, {{"upload_url", handed_out_upload_base() + "api/2.0/files/" +
                                                          std::to_string(file) + "/content?upload_session=" + token},
                                       {"upload_token", token}}));
  });

  // An upload's body is streamed when its token is good, up to the user's upload size (beyond it
  // the answer is the one the size check gives); otherwise it is drained without being kept.
  auto upload_body = [this](const HttpRequest& head, BodyPlan& plan) {
    auto who = state->accounts().authenticate(head.header("Authorization"));
    const auto* principal = std::get_if<Principal>(&who);
    std::optional<UserRow> user;
    if (principal && principal->user_id != 0) user = state->accounts().find_user(principal->user_id);
    if (!user) {
      plan.limit = static_cast<std::uint64_t>(state->options().default_max_upload_size) + kMultipartSlack;
      plan.sink = std::make_shared<DrainedBody>();
      return;
    }
    plan.limit = static_cast<std::uint64_t>(std::max<std::int64_t>(user->max_upload_size, 0)) + kMultipartSlack;
    plan.too_large = error_response(
        ApiError(403, "file_size_limit_exceeded", "File size exceeds the folder owner's file size limit"));
    auto length = parse_int(head.header("Content-Length").value_or(""));
    plan.sink = std::make_shared<UploadBody>(head.header("Content-Type").value_or(""), state->contents(),
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(length.value_or(0), 0)));
  };
  routes.add(
      "POST", "/api/2.0/files/content", true,
      [this](Call& call) {
        take_upload_session(*this, call.request, "new");
        UploadBodyData upload = read_upload(call.request);
        call.send(HttpResponse::json(201, state->items().upload_new_file(call.user(), parent_of(upload.metadata),
                                                                 required_name(upload.metadata), upload.contents,
                                                                 call.preconditions())));
      },
      upload_body);
  routes.add(
      "POST", "/api/2.0/files/{}/content", true,
      [this](Call& call) {
        take_upload_session(*this, call.request, std::to_string(call.param_id(0)));
        UploadBodyData upload = read_upload(call.request);
        call.send(HttpResponse::json(
            201, state->items().upload_new_version(call.user(), call.param_id(0), text_member(upload.metadata, "name"),
                                           upload.contents, call.if_match(), call.preconditions())));
      },
      upload_body);
}

}  // namespace quarn::local_service
