#include "quarnsdk_internal/network_controller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "desktop_utils/errors.h"
#include "util/network/multipart_request_stream.h"
#include "util/network/url_query.h"

namespace quarn {

NetworkController::NetworkController(std::shared_ptr<QuarnSession> session)
    : session_(session ? std::move(session) : std::make_shared<QuarnSession>()) {}

HttpResponse NetworkController::request(const NetworkRequest& request) {
  SessionRequest args;
  args.method = std::string(request.communication_method);
  std::transform(args.method.begin(), args.method.end(), args.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  args.url = request.target_url;
  args.params = request.params;
  args.headers = request.headers;
  args.stream = request.stream;
  args.stop = request.stop;
  if (request.timeout) {
    args.timeout = std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(*request.timeout))));
  }
  auto set_header = [&args](const std::string& name, const std::string& value) {
    remove_http_header(args.headers, name);
    args.headers.emplace_back(name, value);
  };

  std::unique_ptr<MultipartRequestStream> multipart;
  if (!request.multiparts.empty()) {
    MultipartFields fields;
    if (const auto* form = std::get_if<FormFields>(&request.data)) {
      for (const auto& [k, v] : *form) fields.emplace_back(k, MultipartValue(v));
    } else if (std::holds_alternative<std::string>(request.data)) {
      throw ValueError("A raw body cannot be combined with multipart fields");
    }
    fields.insert(fields.end(), request.multiparts.begin(), request.multiparts.end());
    multipart = std::make_unique<MultipartRequestStream>(std::move(fields));
    set_header(multipart->content_type_header().first, multipart->content_type_header().second);
    args.body_stream = multipart.get();
    args.body_length = multipart->total_length();
  } else if (const auto* text = std::get_if<std::string>(&request.data)) {
    args.body_text = *text;
  } else if (const auto* form = std::get_if<FormFields>(&request.data)) {
    args.body_text = form_urlencode(*form);
    if (!find_http_header(args.headers, "Content-Type")) {
      args.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  }
  if (request.content_type) set_header("Content-Type", *request.content_type);
  return session_->request(args);
}

}  // namespace quarn
