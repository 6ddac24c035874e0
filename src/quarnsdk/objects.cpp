/*
 * Builds the SDK's objects and sends the calls they make. An item stays as it was built: get()
 * sends a GET through the shared session and returns a new object with the same id around the
 * parsed answer, and an upload returns one built from the first entry of its answer. The
 * translator works from the other end, turning parsed JSON into an object through the factory
 * registered for its type.
 */
#include "quarnsdk/objects.h"

#include <utility>

#include "quarnsdk/config.h"
#include "quarnsdk/exception.h"

namespace quarn::quarnsdk {
namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// Accepts a string or an integer, so "42" and 42 both give the text 42. A missing id, null, 4.5 or
// a value that is no object gives an empty string, which upload_stream takes as "no file".
std::string id_of(const nlohmann::json& object) {
  if (!object.is_object() || !object.contains("id")) return "";
  const auto& id = object["id"];
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  return "";
}

}  // namespace

// ---- Item

Item::Item(std::shared_ptr<Session> session, std::string object_id, std::string object_type,
           nlohmann::json response_object)
    : session_(std::move(session)),
      object_id_(std::move(object_id)),
      object_type_(std::move(object_type)),
      response_object_(std::move(response_object)) {}

Item::~Item() = default;

// The address is composed at each call, so an item built earlier follows a later
// set_client_config().
std::string Item::url() const { return client_config().api_url + object_type_ + "s/" + object_id_; }

nlohmann::json Item::fetch(const std::vector<std::string>& fields) const {
  NetworkRequest request;
  request.target_url = url();
  if (!fields.empty()) request.params.emplace_back("fields", join(fields));
  // The session gets a copy of the request, which leaves target_url readable here for the error
  // text.
  return response_json(session_->request(request), request.target_url);
}

File::File(std::shared_ptr<Session> session, std::string object_id, nlohmann::json response_object)
    : Item(std::move(session), std::move(object_id), "file", std::move(response_object)) {}

File File::get(const std::vector<std::string>& fields) const { return File(session(), object_id(), fetch(fields)); }

Folder::Folder(std::shared_ptr<Session> session, std::string object_id, nlohmann::json response_object)
    : Item(std::move(session), std::move(object_id), "folder", std::move(response_object)) {}

Folder Folder::get(const std::vector<std::string>& fields) const {
  return Folder(session(), object_id(), fetch(fields));
}

File Folder::upload_stream(std::shared_ptr<ReadableStream> file_stream, const std::string& file_name) const {
  if (!file_stream) throw QuarnException("upload_stream needs a file stream");
  NetworkRequest request;
  request.communication_method = CommunicationMethod::POST;
  request.target_url = client_config().upload_url + "files/content";
  // For "a.txt" in folder 7 this is {"name":"a.txt","parent":{"id":"7"}}.
  const nlohmann::json attributes = {{"name", file_name}, {"parent", {{"id", object_id()}}}};
  request.multiparts = {{"attributes", attributes.dump()},
                        {"file", MultipartFile{.file_name = file_name, .data = std::move(file_stream)}}};
  // The request, and with it the stream, is moved into the call, so the error text takes its
  // address from the settings and not from request.target_url.
  nlohmann::json answer = response_json(session()->request(std::move(request)), client_config().upload_url);
  // Each test guards the next one: contains() is false for an answer that is no object, and the
  // first entry is looked at only once the array is known to have one.
  if (!answer.contains("entries") || !answer["entries"].is_array() || answer["entries"].empty() ||
      id_of(answer["entries"][0]).empty()) {
    throw QuarnException("The upload's answer names no file");
  }
  nlohmann::json entry = answer["entries"][0];
  std::string id = id_of(entry);
  return File(session(), std::move(id), std::move(entry));
}

// ---- Translator

void Translator::register_type(const std::string& type_name, Factory factory) {
  std::lock_guard lock(mutex_);
  factories_[type_name] = std::move(factory);
}

bool Translator::knows(const std::string& type_name) const {
  std::lock_guard lock(mutex_);
  return factories_.contains(type_name);
}

std::vector<std::string> Translator::type_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // The table is an ordered map, so the names come out sorted.
  for (const auto& [name, factory] : factories_) names.push_back(name);
  return names;
}

std::shared_ptr<Item> Translator::translate(const std::shared_ptr<Session>& session,
                                            const nlohmann::json& object) const {
  // A missing type, or one that is not a string, becomes the empty name and normally ends as a
  // plain Item. {"type":"file","id":42} gives, with the default table, a File whose id is "42".
  std::string type = object.is_object() && object.contains("type") && object["type"].is_string()
                         ? object["type"].get<std::string>()
                         : "";
  // The factory is copied out under the lock and called after it is released, so a factory may
  // itself use this translator without deadlocking, and a replacement registered meanwhile cannot
  // destroy the one that is running.
  Factory factory;
  {
    std::lock_guard lock(mutex_);
    auto found = factories_.find(type);
    if (found != factories_.end()) factory = found->second;
  }
  if (factory) return factory(session, id_of(object), object);
  return std::make_shared<Item>(session, id_of(object), std::move(type), object);
}

Translator& default_translator() {
  // Static initialisation runs the lambda once even when several threads arrive together, and the
  // table is full before the first caller gets it. The object is never deleted, so it remains
  // usable while other statics are destroyed at exit.
  static Translator* translator = [] {
    auto* t = new Translator();
    for (const char* type : {"collaboration", "events", "event", "group", "group_membership", "metadata", "search",
                             "recent_item", "user"}) {
      t->register_type(type, [name = std::string(type)](std::shared_ptr<Session> session, std::string id,
                                                        nlohmann::json object) {
        return std::make_shared<Item>(std::move(session), std::move(id), name, std::move(object));
      });
    }
    t->register_type("file", [](std::shared_ptr<Session> session, std::string id, nlohmann::json object) {
      return std::make_shared<File>(std::move(session), std::move(id), std::move(object));
    });
    t->register_type("folder", [](std::shared_ptr<Session> session, std::string id, nlohmann::json object) {
      return std::make_shared<Folder>(std::move(session), std::move(id), std::move(object));
    });
    return t;
  }();
  return *translator;
}

}  // namespace quarn::quarnsdk
