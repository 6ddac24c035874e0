/*
 * Gives access to the service's files, folders and search through one shared session. file() and
 * folder() hand that session to the objects they return, while search() and make_request() send
 * their requests through it.
 */
#include "quarnsdk/client.h"

#include <utility>

#include "desktop_utils/errors.h"
#include "quarnsdk/config.h"
#include "quarnsdk/exception.h"

namespace quarn::quarnsdk {

Client::Client(std::shared_ptr<OAuth2> oauth, std::shared_ptr<Session> session) : oauth_(std::move(oauth)) {
  if (!oauth_) throw ValueError("A service SDK client needs an OAuth2 authorisation");
  // A session passed in is used as it is; oauth_ is tied only to one created here.
  session_ = session ? std::move(session) : std::make_shared<Session>(oauth_);
}

File Client::file(std::string id) const { return File(session_, std::move(id)); }

Folder Client::folder(std::string id) const { return Folder(session_, std::move(id)); }

std::vector<std::shared_ptr<Item>> Client::search(const std::string& terms, int limit, int offset,
                                                  const std::vector<std::string>& content_types) const {
  NetworkRequest request;
  request.target_url = client_config().api_url + "search";
  request.params = {{"query", terms}, {"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}};
  if (!content_types.empty()) {
    std::string joined;
    // The comma goes before every type but the first: "name" and "tags" give "name,tags".
    for (const auto& type : content_types) joined += (joined.empty() ? "" : ",") + type;
    request.params.emplace_back("content_types", joined);
  }
  // The request is not moved, because its target_url is still needed for the error messages.
  nlohmann::json answer = response_json(session_->request(request), request.target_url);
  // contains() is false for anything but an object, so an array answer is refused here too.
  if (!answer.contains("entries") || !answer["entries"].is_array()) {
    throw QuarnException("The answer of " + request.target_url + " holds no entries");
  }
  std::vector<std::shared_ptr<Item>> items;
  const Translator& translator = default_translator();
  for (const auto& entry : answer["entries"]) items.push_back(translator.translate(session_, entry));
  return items;
}

HttpResponse Client::make_request(NetworkRequest request) const { return session_->request(std::move(request)); }

}  // namespace quarn::quarnsdk
