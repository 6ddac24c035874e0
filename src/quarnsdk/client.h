// The service SDK's client: objects by id, search, and plain requests, all through one session.
//
//   Client client(auth);                                   // a session over the auth's network
//   Client client(auth, std::make_shared<Session>(auth, network_layer));
//   auto hits = client.search("report", 10, 0, {"name"});
//
// Threads: any thread; the client is immutable after construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarnsdk/auth.h"
#include "quarnsdk/objects.h"
#include "quarnsdk/session.h"

namespace quarn::quarnsdk {

class Client {
 public:
  // `session` none: a Session over `oauth` and its network. A missing OAuth2 raises ValueError.
  explicit Client(std::shared_ptr<OAuth2> oauth, std::shared_ptr<Session> session = nullptr);

  File file(std::string id) const;
  Folder folder(std::string id) const;

  // GET search with query, limit, offset and content_types (joined by commas, left out when
  // none); the answer's entries, each translated by its "type".
  std::vector<std::shared_ptr<Item>> search(const std::string& terms, int limit = 100, int offset = 0,
                                            const std::vector<std::string>& content_types = {}) const;

  // Through the session (token, default headers and options, renewal, QuarnAPIException).
  HttpResponse make_request(NetworkRequest request) const;

  const std::shared_ptr<Session>& session() const { return session_; }
  const std::shared_ptr<OAuth2>& auth() const { return oauth_; }

 private:
  std::shared_ptr<OAuth2> oauth_;
  std::shared_ptr<Session> session_;
};

}  // namespace quarn::quarnsdk
