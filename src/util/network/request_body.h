// The body of a request as the HTTPS session sends it, from the fields of a NetworkRequest: a
// streamed multipart body (plain fields first as text parts, then the multipart fields), a raw
// text, or form-encoded fields. Used by the network layer and by the plain sender.
//
//   RequestBody body(request, args);   // must live until the answer is read
//   session.request(args);
//
// Owned by the sending call; one thread.
#pragma once

#include <memory>

#include "util/network/multipart_request_stream.h"
#include "util/network/network_layer.h"

namespace quarn {

class RequestBody {
 public:
  // Sets the body of `args` and its headers: "Content-Type" and "Content-Length" of a multipart body
  // (read in blocks of kForcedUploadReadSize and rewound before each send), "Content-Type" of a form
  // unless one is given, and last the request's own content type. Raises ValueError for a raw body
  // combined with multipart fields.
  RequestBody(const NetworkRequest& request, SessionRequest& args);
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

 private:
  std::unique_ptr<MultipartRequestStream> multipart_;
  std::unique_ptr<HttpFileWrapper> wrapper_;
};

}  // namespace quarn
