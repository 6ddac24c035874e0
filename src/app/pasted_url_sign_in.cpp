/*
 * Prints the authorization address and reads lines until one starts with the configured redirect
 * address. The constructor fills in a missing write or read_line, so obtain_final_redirect calls
 * both without a check. Only the start of a line is compared; the rest is returned as pasted.
 */
#include "app/pasted_url_sign_in.h"

#include <fmt/format.h>

#include <iostream>

#include "conf/configuration.h"
#include "desktop_utils/string_utils.h"
#include "util/localization_utils.h"

namespace quarn {

PastedUrlSignInFrontEnd::PastedUrlSignInFrontEnd(PastedUrlSignInOptions options) : options_(std::move(options)) {
  if (!options_.write) {
    options_.write = [](std::string_view text) { std::cout << text << std::flush; };
  }
  if (!options_.read_line) {
    options_.read_line = []() -> std::optional<std::string> {
      std::string line;
      if (!std::getline(std::cin, line)) return std::nullopt;
      return line;
    };
  }
}

std::optional<std::string> PastedUrlSignInFrontEnd::obtain_final_redirect(const std::string& authorization_url) {
  const auto& config = Configuration::get_shared_instance();
  const std::string redirect = config.get_string("api.redirect_url");
  options_.write(fmt::format(fmt::runtime(L("To sign in to {}, open this address in a web browser:")),
                             config.get_string("client.app_name")) +
                 "\n\n  " + authorization_url + "\n\n" +
                 L("After you sign in, copy the whole address of the page the browser shows last and paste it "
                   "here:") +
                 "\n");
  // Blank lines count as attempts too. With 3 attempts, three wrong lines bring three hints and
  // then no value.
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    std::optional<std::string> line = options_.read_line();
    // End of input is no wrong answer: asking again could bring nothing, so the remaining attempts
    // are dropped.
    if (!line) return std::nullopt;
    std::string url(strip(*line));
    if (url.starts_with(redirect)) return url;
    options_.write(
        fmt::format(fmt::runtime(L("That is not the address of the last page; it begins with {}.")), redirect) + "\n");
  }
  return std::nullopt;
}

}  // namespace quarn
