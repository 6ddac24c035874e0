// The service SDK's objects: an `Item` names one object of the service (its session, id and type)
// with the answer data it was built from; `File` and `Folder` fetch their fields and a folder
// takes uploads. The `Translator` turns an answer's object into the object kind its "type" names.
//
//   File file = client.file("42").get({"id", "name", "path_collection"});
//   file.response_object()["path_collection"]
//
// Objects are values (copies share the session); any thread. The translator's mutex guards its
// table; factories run outside it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_utils/byte_stream.h"
#include "quarnsdk/session.h"

namespace quarn::quarnsdk {

class Item {
 public:
  Item(std::shared_ptr<Session> session, std::string object_id, std::string object_type,
       nlohmann::json response_object = nlohmann::json::object());
  virtual ~Item();

  const std::string& object_id() const { return object_id_; }
  const std::string& object_type() const { return object_type_; }
  // The answer data the object was built from ({} when never fetched).
  const nlohmann::json& response_object() const { return response_object_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  // client_config().api_url + "<type>s/<id>"
  std::string url() const;

 protected:
  // GET url() with "fields" = the names joined by commas (none: the default fields).
  nlohmann::json fetch(const std::vector<std::string>& fields) const;

 private:
  std::shared_ptr<Session> session_;
  std::string object_id_;
  std::string object_type_;
  nlohmann::json response_object_;
};

class File : public Item {
 public:
  File(std::shared_ptr<Session> session, std::string object_id,
       nlohmann::json response_object = nlohmann::json::object());
  // GET files/{id}?fields=a,b
  File get(const std::vector<std::string>& fields = {}) const;
};

class Folder : public Item {
 public:
  Folder(std::shared_ptr<Session> session, std::string object_id,
         nlohmann::json response_object = nlohmann::json::object());
  // GET folders/{id}?fields=a,b
  Folder get(const std::vector<std::string>& fields = {}) const;
  // A multipart upload to client_config().upload_url + "files/content": the attributes
  // {"name", "parent": {"id"}}, then the file part read from the stream's position to its end.
  // The answer's entries[0] is the new file (QuarnException when the answer has none).
  File upload_stream(std::shared_ptr<ReadableStream> file_stream, const std::string& file_name) const;
};

class Translator {
 public:
  using Factory = std::function<std::shared_ptr<Item>(std::shared_ptr<Session> session, std::string object_id,
                                                      nlohmann::json response_object)>;

  Translator() = default;
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Replaces the kind registered under that type name, if any.
  void register_type(const std::string& type_name, Factory factory);
  bool knows(const std::string& type_name) const;
  std::vector<std::string> type_names() const;
  // The object of the kind its "type" names (a plain Item for a type nobody registered), with its
  // "id" (a number is taken as its text) and the object as its answer data.
  std::shared_ptr<Item> translate(const std::shared_ptr<Session>& session, const nlohmann::json& object) const;

 private:
  mutable std::mutex mutex_;  // guards factories_
  std::map<std::string, Factory, std::less<>> factories_;
};

// The process's translator, which knows on first use: collaboration, events, event, file, folder,
// group, group_membership, metadata, search, recent_item, user (plain Items but File and Folder).
Translator& default_translator();

}  // namespace quarn::quarnsdk
