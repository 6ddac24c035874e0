/*
 * Fills `args` with the body and body headers for one send. Multipart fields take precedence and
 * are streamed; otherwise a text or a form becomes an in-memory body. In the streamed case `args`
 * receives raw pointers to objects that the RequestBody owns, so these stay valid only as long as
 * it does.
 */
#include "util/network/request_body.h"

#include <curl/curl.h>

#include "desktop_utils/errors.h"

namespace quarn {
namespace {

void set_header(HttpHeaders& headers, const std::string& name, const std::string& value) {
  remove_http_header(headers, name);
  headers.emplace_back(name, value);
}

// curl_escape writes a space as "%20", not "+": the field "a b" with value "1&2" becomes
// "a%20b=1%262".
std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    char* k = curl_escape(key.data(), static_cast<int>(key.size()));
    char* v = curl_escape(value.data(), static_cast<int>(value.size()));
    out += k ? k : "";
    out += '=';
    out += v ? v : "";
    curl_free(k);
    curl_free(v);
  }
  return out;
}

}  // namespace

RequestBody::RequestBody(const NetworkRequest& request, SessionRequest& args) {
  if (!request.multiparts.empty()) {
    MultipartFields fields;
    if (const auto* form = std::get_if<FormFields>(&request.data)) {
      for (const auto& [k, v] : *form) fields.emplace_back(k, MultipartValue(v));
    } else if (std::holds_alternative<std::string>(request.data)) {
      // Thrown before `args` is touched.
      throw ValueError("A raw body cannot be combined with multipart fields");
    }
    fields.insert(fields.end(), request.multiparts.begin(), request.multiparts.end());
    multipart_ = std::make_unique<MultipartRequestStream>(std::move(fields));
    auto [type_name, type_value] = multipart_->content_type_header();
    auto [length_name, length_value] = multipart_->content_length_header();
    set_header(args.headers, type_name, type_value);
    set_header(args.headers, length_name, length_value);
    wrapper_ = std::make_unique<HttpFileWrapper>(*multipart_, kForcedUploadReadSize);
    args.body_stream = wrapper_.get();
    args.body_length = multipart_->total_length();
    // Captures the heap objects rather than `this`; calling it after the RequestBody is destroyed
    // would use freed memory.
    args.rewind_body = [m = multipart_.get(), w = wrapper_.get()] {
      m->reset_cursor();
      w->reset();
    };
  } else if (const auto* text = std::get_if<std::string>(&request.data)) {
    args.body_text = *text;
  } else if (const auto* form = std::get_if<FormFields>(&request.data)) {
    args.body_text = form_encode(*form);
    if (!find_http_header(args.headers, "Content-Type")) {
      args.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  }
  // Must stay last: it replaces a Content-Type from the caller or from the branches above.
  if (request.content_type) set_header(args.headers, "Content-Type", *request.content_type);
}

}  // namespace quarn
