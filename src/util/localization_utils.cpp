#include "util/localization_utils.h"

#include <libintl.h>

#include <clocale>
#include <mutex>

#include "conf/configuration.h"
#include "log/log.h"

namespace quarn {

namespace {

std::mutex domain_mutex;     // guards installed_domain
std::string installed_domain;  // empty until configured

// The catalogue's translation of `text`; none before configure_localization and where it has none.
std::optional<std::string> translation_of(std::string_view text) {
  if (text.empty()) return std::nullopt;  // an empty key would give the catalogue's header
  std::string domain;
  {
    std::lock_guard lock(domain_mutex);
    domain = installed_domain;
  }
  if (domain.empty()) return std::nullopt;
  const std::string key(text);
  // gettext answers the key itself (the same pointer) when the catalogue has no translation.
  const char* translated = ::dgettext(domain.c_str(), key.c_str());
  if (translated == key.c_str()) return std::nullopt;
  return std::string(translated);
}

}  // namespace

void configure_localization(const std::optional<std::filesystem::path>& locale_dir) {
  const std::string domain = Configuration::get_shared_instance().get_string("client.app_name");
  std::setlocale(LC_MESSAGES, "");
  if (locale_dir) ::bindtextdomain(domain.c_str(), locale_dir->c_str());
  ::bind_textdomain_codeset(domain.c_str(), "UTF-8");
  {
    std::lock_guard lock(domain_mutex);
    installed_domain = domain;
  }
  QLOG_DEBUG("Localization uses the message catalogue {}", domain);
}

std::string L(std::string_view text) { return translation_of(text).value_or(std::string(text)); }

std::string L(std::string_view key, std::string_view untranslated) {
  return translation_of(key).value_or(std::string(untranslated));
}

}  // namespace quarn
