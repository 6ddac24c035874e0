// For the sign-in tests: the browser's part of a web sign-in, over real HTTPS to the loopback
// service. The service's authorize page answers an auto-approved user with its redirect at once.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/pasted_url_sign_in.h"
#include "local_service/local_service.h"
#include "support/local_service_client.h"

namespace quarn::test_support {

// The address the authorize page at `url` redirects to (none when it does not redirect).
inline std::optional<std::string> follow_authorize_page(local_service::LocalService& service, const std::string& url) {
  HttpsClient client(service.ca_certificate_pem());
  const HttpsReply reply = client.request("GET", url);
  if (reply.status != 302) return std::nullopt;
  return reply.header("Location");
}

// The authorization URL in the text the paste front-end shows (its line that starts with "  ").
inline std::string url_in(std::string_view text) {
  const std::size_t start = text.find("\n  ");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find('\n', start + 3);
  return std::string(text.substr(start + 3, end - start - 3));
}

// The paste front-end with a user who opens the shown address in a browser and pastes where it
// lands (`tamper` may change that address first).
inline PastedUrlSignInOptions pasting_user(local_service::LocalService& service,
                                           std::function<std::string(std::string)> tamper = {}) {
  auto shown = std::make_shared<std::string>();
  return PastedUrlSignInOptions{.write = [shown](std::string_view text) { shown->append(text); },
                                .read_line = [&service, shown, tamper]() -> std::optional<std::string> {
                                  auto landed = follow_authorize_page(service, url_in(*shown));
                                  if (!landed) return std::nullopt;
                                  return tamper ? tamper(*landed) : *landed;
                                },
                                .attempts = 3};
}

}  // namespace quarn::test_support
